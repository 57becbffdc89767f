#include "key_file.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <pthread.h>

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

}  // namespace

StoreLock::StoreLock() noexcept { pthread_mutex_lock(&lock); }

StoreLock::~StoreLock() { pthread_mutex_unlock(&lock); }

XmlDocPtr parse_key_file(const char* name, const StoreLock& held) {
  (void)held;
  // libxml2 asks to be initialised once before it is used from threads.
  static const bool initialised = (xmlInitParser(), true);
  (void)initialised;

  ParserCtxtPtr ctxt(xmlNewParserCtxt());
  if (!ctxt || ctxt->sax == nullptr) return nullptr;
  silence(*ctxt);
  use_plain_settings(*ctxt);
  // No encoding override and no options: the file says what it is.
  return XmlDocPtr(xmlCtxtReadFile(ctxt.get(), name, nullptr, 0));
}

XmlDocPtr read_key_file(const char* name) {
  StoreLock held;
  return parse_key_file(name, held);
}

}  // namespace velquora::store
