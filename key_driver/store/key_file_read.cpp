// Reading a key file: where it is, its bytes, its parse.
#include "key_driver/store/key_file_io.h"

#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>
#include <mbedtls/sha256.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/messages.h"
#include "key_driver/store/secret_bytes.h"
#include "key_driver/store/system_calls.h"
#include "key_driver/store/trust.h"

namespace velquora::store {
namespace {

// A path that realpath() allocated.
struct PathFree {
  void operator()(char* path) const noexcept { std::free(path); }
};
using RealPath = std::unique_ptr<char, PathFree>;

}  // namespace

std::string key_file_path(const Store& store, const char* name) {
  if (store.directory == nullptr) return name;
  std::string path = store.directory;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}

namespace {

// A realpath() failure as a resolution: a name that leads nowhere (nothing
// there, a link loop, a path through a file) names no key file.
Located unresolved(int error) noexcept {
  return error == ENOENT || error == ELOOP || error == ENOTDIR ? Located::missing
                                                               : Located::failed;
}

// The most links a key file's name leads through, as the kernel allows.
constexpr int kMaxLinks = 40;

// The contents of the symbolic link `path`; false when it cannot be read.
bool read_link(const std::string& path, std::string& contents) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      contents.assign(buffer.data(), static_cast<std::size_t>(n));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

Located resolve(const Store& store, const char* name, std::string& target,
                std::string& untrusted) {
  std::string path = key_file_path(store, name);
  // One link of the final name at a time: its directory made real (the
  // deployment's directories, links and all), the name in it looked at
  // without following it, a link followed only when it is trusted.
  for (int links = 0; links <= kMaxLinks; ++links) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") {
      // A name that ends in a directory: no link of its own to follow.
      const RealPath real(realpath(path.c_str(), nullptr));
      if (!real) return unresolved(errno);
      target = real.get();
      return Located::yes;
    }
    const RealPath real_dir(realpath(dir.c_str(), nullptr));
    if (!real_dir) return unresolved(errno);
    std::string full = real_dir.get();
    if (full.back() != '/') full += '/';
    full += base;
    struct stat st {};
    if (lstat(full.c_str(), &st) != 0) return unresolved(errno);
    if (!S_ISLNK(st.st_mode)) {
      target = std::move(full);
      return Located::yes;
    }
    struct stat holder {};
    if (stat(real_dir.get(), &holder) != 0) return unresolved(errno);
    if (std::optional<std::string> why = link_distrust(name, st, holder)) {
      untrusted = std::move(*why);
      return Located::failed;
    }
    std::string contents;
    if (!read_link(full, contents)) return unresolved(errno);
    // A link's text never changes: the same link still there after the read
    // is the one that was judged, not one put in its place meanwhile.
    struct stat again {};
    if (lstat(full.c_str(), &again) != 0 || !same_file(again, st) || again.st_uid != st.st_uid) {
      return Located::failed;
    }
    if (contents.empty()) return Located::missing;
    path = contents.front() == '/' ? contents : std::string(real_dir.get()) + "/" + contents;
  }
  return Located::missing;  // a link loop, or a chain longer than the kernel follows
}

Located locate(const Store& store, const char* name, Place& place) {
  std::string target;
  const Located resolved = resolve(store, name, target, place.untrusted);
  if (resolved != Located::yes) return resolved;
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == 0 ? "/" : target.substr(0, slash);
  place.base = target.substr(slash + 1);
  // A name that leads to the root directory itself: no key file, but a name
  // in it that opens as what it is.
  if (place.base.empty()) place.base.assign(1, '.');
  place.dir.reset(
      sys::calls().openat(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  place.dir_readable = static_cast<bool>(place.dir);
  if (!place.dir) {
    // A directory that may be searched but not read still serves readers.
    place.dir.reset(
        sys::calls().openat(AT_FDCWD, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  }
  return place.dir ? Located::yes : Located::failed;
}

namespace {

// Opens the key file of `place` and reads all of it into `bytes`. Only a
// regular file of at most kMaxKeyFileBytes is read: anything else (a
// directory, a FIFO, a device) is no key file. O_NONBLOCK keeps the open of
// a FIFO from waiting.
// `trusted` is asked about the opened file before anything of it is read.
template <typename Trusted>
FileState open_and_read(const Place& place, Opened& opened, SecretBytes& bytes,
                        Trusted&& trusted) {
  opened.fd.reset(sys::calls().openat(place.dir.get(), place.base.c_str(), kOpenForReading, 0));
  if (!opened.fd) return errno == ENOENT ? FileState::missing : FileState::not_readable;
  if (sys::calls().fstat(opened.fd.get(), &opened.st) != 0) return FileState::not_readable;
  if (!S_ISREG(opened.st.st_mode)) return FileState::not_regular;
  if (!trusted(opened.st)) return FileState::not_readable;
  if (opened.st.st_size > kMaxKeyFileBytes) return FileState::not_readable;
  // The file's bytes, room to see its end and the terminator: one allocation.
  if (!bytes.reserve_total(static_cast<std::size_t>(opened.st.st_size) + 2) ||
      !bytes.append_from(opened.fd.get(), kMaxKeyFileBytes) || !bytes.terminate()) {
    return FileState::not_readable;
  }
  return FileState::ok;
}

struct ParserCtxtFree {
  void operator()(xmlParserCtxt* ctxt) const noexcept { xmlFreeParserCtxt(ctxt); }
};
using ParserCtxtPtr = std::unique_ptr<xmlParserCtxt, ParserCtxtFree>;

void ignore_message(void*, const char*, ...) noexcept {}
void ignore_structured_error(void*, xmlError*) noexcept {}

// A missing or broken key file is reported by the store operation in its own
// words; libxml2's reports of it must not reach the client's standard error.
// The handlers live in this context's own SAX block, so the process's global
// handlers, which belong to the client, are neither used nor touched.
void silence(xmlParserCtxt& ctxt) noexcept {
  ctxt.sax->error = ignore_message;
  ctxt.sax->warning = ignore_message;
  ctxt.sax->fatalError = ignore_message;
  ctxt.sax->serror = ignore_structured_error;
  ctxt.vctxt.error = ignore_message;
  ctxt.vctxt.warning = ignore_message;
}

// A new context takes some settings from libxml2's process-wide parser
// defaults, which the client may have changed. Key files are always parsed
// as with no parser options: whitespace text kept, entities not
// substituted, no external subset loaded, no validation.
void use_plain_settings(xmlParserCtxt& ctxt) noexcept {
  ctxt.options = 0;
  ctxt.replaceEntities = 0;
  ctxt.loadsubset = 0;
  ctxt.validate = 0;
  ctxt.pedantic = 0;
  ctxt.keepBlanks = 1;
  ctxt.sax->ignorableWhitespace = ctxt.sax->characters;
}

// Runs the parser of `ctxt` over its pushed input and hands out the
// document when it is well-formed. A document that is not is released here,
// wiped, since libxml2 would free its partial tree as it is.
XmlDocPtr finish_parse(xmlParserCtxt& ctxt) noexcept {
  xmlParseDocument(&ctxt);
  XmlDocPtr doc(ctxt.myDoc);
  ctxt.myDoc = nullptr;
  if (!ctxt.wellFormed) return nullptr;
  return doc;
}

ParserCtxtPtr new_parser() noexcept {
  // libxml2 asks to be initialised once before it is used from threads.
  static const bool initialised = (xmlInitParser(), true);
  (void)initialised;
  ParserCtxtPtr ctxt(xmlNewParserCtxt());
  if (!ctxt || ctxt->sax == nullptr) return nullptr;
  silence(*ctxt);
  use_plain_settings(*ctxt);
  return ctxt;
}

// UTF-8 text is parsed where it lies: an input with no buffer of its own,
// so libxml2 makes no copy of the file (which holds key text) that it would
// free unwiped.
XmlDocPtr parse_in_place(const SecretBytes& bytes, const char* url) noexcept {
  const ParserCtxtPtr ctxt = new_parser();
  if (!ctxt) return nullptr;
  xmlParserInput* input = xmlNewInputStream(ctxt.get());
  if (input == nullptr) return nullptr;
  input->base = bytes.data();
  input->cur = bytes.data();
  input->end = bytes.data() + bytes.size();
  input->length = static_cast<int>(bytes.size());
  input->filename = reinterpret_cast<char*>(xmlStrdup(reinterpret_cast<const xmlChar*>(url)));
  if (inputPush(ctxt.get(), input) < 0) return nullptr;
  // No encoding override and no options: the file says what it is.
  xmlCtxtUseOptions(ctxt.get(), 0);
  return finish_parse(*ctxt);
}

// Text in another encoding needs libxml2's converter, which reads from a
// copy in its own buffers.
XmlDocPtr parse_converted(const SecretBytes& bytes, const char* url) noexcept {
  const ParserCtxtPtr ctxt = new_parser();
  if (!ctxt) return nullptr;
  return XmlDocPtr(xmlCtxtReadMemory(ctxt.get(), reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<int>(bytes.size()), url, nullptr, 0));
}

bool is_utf8_name(const xmlChar* encoding) noexcept {
  return encoding == nullptr || xmlStrcasecmp(encoding, BAD_CAST "UTF-8") == 0 ||
         xmlStrcasecmp(encoding, BAD_CAST "UTF8") == 0;
}

// Parses `bytes` as a key file, reporting nothing; the document's URL is
// `url`, as when libxml2 opens the file itself. A file that declares an
// encoding other than UTF-8, or that is not UTF-8 at all (UTF-16, say), is
// parsed again through the converter.
XmlDocPtr parse_bytes(const SecretBytes& bytes, const char* url) noexcept {
  XmlDocPtr doc = parse_in_place(bytes, url);
  if (doc && is_utf8_name(doc->encoding)) return doc;
  doc.reset();
  return parse_converted(bytes, url);
}

}  // namespace

std::optional<std::string> opened_file_distrust(const Store& store, const char* name,
                                                const struct stat& st) {
  struct stat dir {};
  const bool dir_known =
      stat(store.directory != nullptr ? store.directory : ".", &dir) == 0;
  return file_distrust(name, st, dir_known ? &dir : nullptr);
}

namespace {

// Locates the key file `name` of `store` and reads all of it into `bytes`,
// as every parse reads it; file.parsed.state says what came of it, ok when
// `bytes` hold the whole file.
void read_bytes_into(const Store& store, const char* name, KeyFile& file, SecretBytes& bytes) {
  // A file that is not trusted may hold any record: not_readable, said once.
  const auto not_trusted = [&](std::string why) {
    file.untrusted = std::move(why);
    velquora::say("%s\n", file.untrusted.c_str());
    file.parsed.state = FileState::not_readable;
  };
  switch (locate(store, name, file.place)) {
    case Located::yes:
      break;
    case Located::missing:
      file.parsed.state = FileState::missing;
      return;
    case Located::failed:
      if (!file.place.untrusted.empty()) {
        not_trusted(file.place.untrusted);
        return;
      }
      file.parsed.state = FileState::not_readable;
      return;
  }
  file.parsed.state = open_and_read(file.place, file.opened, bytes, [&](const struct stat& st) {
    std::optional<std::string> why = opened_file_distrust(store, name, st);
    if (why) not_trusted(std::move(*why));
    return !why;
  });
  if (!file.untrusted.empty()) file.parsed.state = FileState::not_readable;
}

struct Sha256Free {
  void operator()(mbedtls_sha256_context* ctx) const noexcept { mbedtls_sha256_free(ctx); }
};

// SHA-256 of the bytes of a key file as they were read. The context, which
// held state derived from them, is zeroized by mbedtls_sha256_free.
bool sha256_of(const SecretBytes& bytes, FileSha256& out) noexcept {
  mbedtls_sha256_context ctx;
  mbedtls_sha256_init(&ctx);
  const std::unique_ptr<mbedtls_sha256_context, Sha256Free> owner(&ctx);
  return mbedtls_sha256_starts_ret(&ctx, 0) == 0 &&
         mbedtls_sha256_update_ret(&ctx, bytes.data(), bytes.size()) == 0 &&
         mbedtls_sha256_finish_ret(&ctx, out.data()) == 0;
}

}  // namespace

void read_key_file_into(const Store& store, const char* name, KeyFile& file,
                        FileSha256* sha256) {
  SecretBytes bytes;
  read_bytes_into(store, name, file, bytes);
  if (file.parsed.state != FileState::ok) return;
  // The digest of exactly the bytes the parse is given.
  if (sha256 != nullptr && !sha256_of(bytes, *sha256)) {
    file.parsed.state = FileState::not_readable;
    return;
  }
  file.parsed.doc = parse_bytes(bytes, name);
  if (!file.parsed.doc) file.parsed.state = FileState::unparsable;
}

bool hash_key_file_read(const Store& store, const char* name, KeyFile& file, FileSha256& sha256) {
  SecretBytes bytes;
  read_bytes_into(store, name, file, bytes);
  return file.parsed.state == FileState::ok && sha256_of(bytes, sha256);
}

std::optional<std::string> key_file_distrust(const Store& store, const char* name) {
  Place place;
  switch (locate(store, name, place)) {
    case Located::yes:
      break;
    case Located::missing:
      return std::nullopt;
    case Located::failed:
      if (place.untrusted.empty()) return std::nullopt;
      return std::move(place.untrusted);
  }
  Opened opened;
  opened.fd.reset(sys::calls().openat(place.dir.get(), place.base.c_str(), kOpenForReading, 0));
  if (!opened.fd || sys::calls().fstat(opened.fd.get(), &opened.st) != 0 ||
      !S_ISREG(opened.st.st_mode)) {
    return std::nullopt;
  }
  return opened_file_distrust(store, name, opened.st);
}

}  // namespace velquora::store
