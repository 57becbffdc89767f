#include "key_driver/store/key_handle.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/key_check.h"
#include "base/messages.h"
#include "key_driver/store/key_record.h"
#include "velquora_key_management_utils.h"

namespace velquora::store {
namespace {

// The allocation reads every key file in this order.
constexpr const char* kHandleScanOrder[] = {kPublicKeyFile, kPrivateKeyFile};

bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Raises `max_handle_value` to the handles of the records among the direct
// children of `parent`. Deeper records are not looked at; a handle without
// text counts as 0.
void count_handles(const xmlNode* parent, uint32_t& max_handle_value) noexcept {
  for (const xmlNode* record = parent->children; record != nullptr; record = record->next) {
    if (!is_element_named(record, XML_NodeName_Key_Content)) continue;
    for (const xmlNode* field = record->children; field != nullptr; field = field->next) {
      if (!is_element_named(field, XML_NodeName_Handle)) continue;
      const xmlChar* text = element_text(field);
      if (text == nullptr) continue;
      const auto value = static_cast<uint32_t>(handle_value(reinterpret_cast<const char*>(text)));
      if (value > max_handle_value) max_handle_value = value;
    }
  }
}

}  // namespace

int32_t handle_value(const char* text) noexcept {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  while (is_space(*text)) ++text;
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  int64_t magnitude = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    // Past the limit every further digit keeps the saturated value.
    if (magnitude <= kMax + 1) magnitude = magnitude * 10 + (*text - '0');
  }
  const int64_t value = negative ? -magnitude : magnitude;
  if (value > kMax) return static_cast<int32_t>(kMax);
  if (value < kMin) return static_cast<int32_t>(kMin);
  return static_cast<int32_t>(value);
}

StoreResult get_new_key_handle(const Store& store, char* handle_out_buff,
                               const uint32_t handle_out_buff_size, const StoreLock& held,
                               ParsedKeyFile parsed, ParsedKeyFile other) {
  VELQUORA_CHECK(handle_out_buff != NULL);
  // Without the lock across processes another writer may take any handle.
  if (!held.held()) return StoreResult::failed;
  uint32_t max_handle_value = 0;
  const auto given = [](const ParsedKeyFile& p, const char* file) -> const xmlDoc* {
    return p.doc != nullptr && p.name != nullptr && std::strcmp(p.name, file) == 0 ? p.doc
                                                                                   : nullptr;
  };
  for (const char* file : kHandleScanOrder) {
    XmlDocPtr own;
    const xmlDoc* doc = given(parsed, file);
    if (doc == nullptr) doc = given(other, file);
    if (doc == nullptr) {
      Parsed read = parse_key_file(store, file, held);
      // A file that exists but could not be read may hold any handle: none
      // can be given out.
      if (read.state == FileState::not_readable) return StoreResult::failed;
      own = std::move(read.doc);
      doc = own.get();
    }
    if (doc == nullptr) continue;
    if (const xmlNode* root = xmlDocGetRootElement(doc)) count_handles(root, max_handle_value);
  }
  // Without a volatile key tree there are no volatile records to count.
  if (const xmlNode* volatile_root = getTmpTreeRootNode()) {
    count_handles(volatile_root, max_handle_value);
  }

  char tmp_handle[16] = {};
  std::snprintf(tmp_handle, sizeof tmp_handle, "%i", static_cast<int>(max_handle_value + 1));
  const std::size_t n = std::strlen(tmp_handle);
  if (n + 1 > handle_out_buff_size) {
    velquora::say_line("error: size of output buffer for handle is not large enough");
    return StoreResult::failed;
  }
  std::memset(handle_out_buff, 0, handle_out_buff_size);
  std::memcpy(handle_out_buff, tmp_handle, n + 1);
  return StoreResult::ok;
}

}  // namespace velquora::store
