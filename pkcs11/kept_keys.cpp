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

FileMark mark_of(const store::KeyFileDigest& read) noexcept {
  return {read.stamp, read.sha256, settled(read.stamp)};
}

// A status is cheap; the bytes are read only when it cannot tell.
bool still_current(const store::Store& store, KeyFileKind file, FileMark& mark) {
  if (mark.settled) {
    const std::optional<store::KeyFileStamp> now = store::stamp_key_file(store, file);
    if (now && store::same_stamp(*now, mark.stamp)) return true;
  }
  const std::optional<store::KeyFileDigest> now = store::digest_key_file(store, file);
  if (!now || now->sha256 != mark.sha256) return false;
  mark = mark_of(*now);
  return true;
}

bool fetch_key(KeyFetch& fetch, uint8_t* out, std::size_t len) {
  if (fetch.kept) {
    if (fetch.kept->len == len && still_current(fetch.store(), fetch.object.file, fetch.kept->file)) {
      std::memcpy(out, fetch.kept->bytes.b, len);
      return true;
    }
    fetch.kept.reset();
  }
  store::KeyFileDigest read_from;
  if (!read_key(fetch.store(), fetch.object, out, len, &read_from)) return false;
  if (len <= sizeof(KeptKey::bytes)) {
    try {
      auto keep = std::make_unique<KeptKey>();
      keep->file = mark_of(read_from);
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
