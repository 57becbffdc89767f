#include "pkcs11/kept_keys.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace velquora::pkcs11 {
namespace {

long long nanoseconds(const struct timespec& t) noexcept {
  return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Whether the file of `stamp` last changed kSettledNanoseconds or more ago
// (a time in the future, after the clock was set back, is not).
bool settled(const store::KeyFileStamp& stamp) noexcept {
  struct timespec now {};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const long long latest = std::max(nanoseconds(stamp.modified), nanoseconds(stamp.changed));
  return nanoseconds(now) - latest >= kSettledNanoseconds;
}

}  // namespace

FileMark mark_of(const store::KeyFileStamp& stamp) noexcept { return {stamp, settled(stamp)}; }

bool still_current(const store::Store& store, KeyFileKind file, FileMark& mark) {
  const std::optional<store::KeyFileStamp> now = store::stamp_key_file(store, file);
  if (!now) return false;
  return mark.settled && store::same_stamp(*now, mark.stamp);
}

bool fetch_key(KeyFetch& fetch, uint8_t* out, std::size_t len) {
  if (fetch.kept) {
    if (fetch.kept->len == len && still_current(fetch.store(), fetch.object.file, fetch.kept->file)) {
      std::memcpy(out, fetch.kept->bytes.b, len);
      return true;
    }
    fetch.kept.reset();
  }
  store::KeyFileStamp read_from;
  if (!read_key(fetch.store(), fetch.object, out, len, &read_from)) return false;
  const FileMark mark = mark_of(read_from);
  if (len <= sizeof(KeptKey::bytes) && mark.settled) {
    try {
      auto keep = std::make_unique<KeptKey>();
      keep->file = mark;
      std::memcpy(keep->bytes.b, out, len);
      keep->len = len;
      fetch.kept = std::move(keep);
    } catch (const std::bad_alloc&) {
      // Not kept: the next operation reads the key again.
    }
  }
  return true;
}

}  // namespace velquora::pkcs11
