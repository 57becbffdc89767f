#include "key_file.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace velquora::store {
namespace {

// Serialises every parse and save of a key file among the threads of the
// process. Not recursive; never destroyed.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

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

// A key file opened for reading; closed when it goes out of scope.
class OpenKeyFile {
 public:
  // Opens `name` only when it is a regular file of at most kMaxKeyFileBytes.
  // Anything else (a directory, a FIFO, a device) is no key file: a FIFO
  // would block the open, reading a directory fails and a device may never
  // end. O_NONBLOCK keeps the open itself from waiting.
  explicit OpenKeyFile(const char* name) noexcept
      : fd_(open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {
    struct stat st;
    if (fd_ >= 0 &&
        (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxKeyFileBytes)) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~OpenKeyFile() {
    if (fd_ >= 0) close(fd_);
  }
  OpenKeyFile(const OpenKeyFile&) = delete;
  OpenKeyFile& operator=(const OpenKeyFile&) = delete;

  bool is_open() const noexcept { return fd_ >= 0; }

  // libxml2 read callback: bytes read, 0 at the end, -1 on error. A read
  // error ends the parse as a failed one without any report; so does a file
  // that grows past the limit while it is read.
  static int read(void* context, char* buffer, int len) noexcept {
    auto* file = static_cast<OpenKeyFile*>(context);
    for (;;) {
      const ssize_t n = ::read(file->fd_, buffer, static_cast<std::size_t>(len));
      if (n >= 0) {
        if (n > file->left_) return -1;
        file->left_ -= n;
        return static_cast<int>(n);
      }
      if (errno != EINTR) return -1;
    }
  }

 private:
  int fd_;
  long left_ = kMaxKeyFileBytes;
};

}  // namespace

StoreLock::StoreLock() noexcept { pthread_mutex_lock(&lock); }

StoreLock::~StoreLock() { pthread_mutex_unlock(&lock); }

XmlDocPtr parse_key_file(const char* name, const StoreLock& held) {
  (void)held;
  // libxml2 asks to be initialised once before it is used from threads.
  static const bool initialised = (xmlInitParser(), true);
  (void)initialised;

  // The library reads the file itself: libxml2's own file input reports
  // some failures (reading a directory, for one) to the process-wide error
  // handler, past the context's silent ones.
  OpenKeyFile file(name);
  if (!file.is_open()) return nullptr;
  ParserCtxtPtr ctxt(xmlNewParserCtxt());
  if (!ctxt || ctxt->sax == nullptr) return nullptr;
  silence(*ctxt);
  use_plain_settings(*ctxt);
  // No encoding override and no options: the file says what it is. The
  // document's URL is the file name, as when libxml2 opens the file. `file`
  // closes the descriptor, so libxml2 gets no close callback.
  return XmlDocPtr(xmlCtxtReadIO(ctxt.get(), OpenKeyFile::read, nullptr, &file, name, nullptr, 0));
}

XmlDocPtr read_key_file(const char* name) {
  StoreLock held;
  return parse_key_file(name, held);
}

}  // namespace velquora::store
