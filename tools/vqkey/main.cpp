// vqkey: provisions and inspects the key store of the velquora library, and
// runs its operations from the command line.
//
// Exit status: 0 success, 1 the operation failed, 2 a usage error, 128 + N
// when signal N ended it; a failure is one line "vqkey: <subcommand>:
// <cause>" on standard error.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <new>
#include <string>

#include "base/key_names.h"
#include "commands.h"
#include "output.h"

namespace {

using namespace vqkey;

constexpr char kUidHelp[] = "uid of the records (32 characters)";
constexpr char kKeyNameHelp[] = "key name of the record";
constexpr char kInputHelp[] = "message file; standard input when absent or \"-\"";

// A key name as the help texts show it: in double quotes.
std::string quoted(const char* key_name) { return std::string("\"") + key_name + "\""; }

// --uid, required.
void add_uid(CLI::App* sub, std::string& uid) {
  sub->add_option("-u,--uid", uid, kUidHelp)->required();
}

// --name, required.
void add_key_name(CLI::App* sub, std::string& key_name, const std::string& help = kKeyNameHelp) {
  sub->add_option("-n,--name", key_name, help)->required();
}

// FILE, the message, standard input by default.
void add_input(CLI::App* sub, std::string& input) { sub->add_option("FILE", input, kInputHelp); }

// Optional values land in std::optional through a plain variable.
template <typename T>
CLI::Option* add_optional(CLI::App* sub, const std::string& name, std::optional<T>& target,
                          const std::string& help) {
  // The lambda runs only when the option was given, so an absent option leaves the optional empty
  // and the command can tell "not given" from "given as an empty string". It keeps a reference to
  // target, which therefore has to stay in place until parsing is over.
  return sub->add_option_function<T>(
      name, [&target](const T& v) { target = v; }, help);
}

// Holds the parsed values of all subcommands in one object. The define functions hand the parser
// references into it, so it must not be moved or copied between define and the parse; run keeps it
// as one local for that reason. Only the member of the chosen subcommand is read by dispatch, next
// to the global fields at the top.
struct Options {
  // Stays empty without -C, and run_parsed then does not change directory.
  std::string directory;
  // Whether -C names a symbolic link, looked at before the tool changes
  // into it: a fix then names the directory it leads to.
  bool directory_is_link = false;
  bool verbose = false;
  AddOptions add;
  ListOptions list;
  // The trailing underscore is needed because export is a C++ keyword, as delete is for del below.
  // Export and copy share a type but not an object, so a value parsed for one never shows up in
  // the other.
  RecordOptions export_;
  RecordOptions copy;
  DeleteOptions del;
  RepointOptions repoint;
  HmacOptions hmac;
  SignOptions sign;
  VerifyOptions verify;
  DeriveOptions derive;
};

// vqkey's own options, and the footer every help text ends with.
void define_global(CLI::App& app, Options& o) {
  // Exactly one subcommand must be given. run_parsed and dispatch take front() of the parsed
  // subcommands without a test and depend on this.
  app.require_subcommand(1);
  // Lets a subcommand pass options it does not know up to vqkey, so "vqkey list -C DIR" works as
  // well as "vqkey -C DIR list". Subcommands inherit this setting when they are created, so it has
  // to be set before the first add_subcommand.
  app.fallthrough();
  app.set_version_flag("--version", std::string("vqkey ") + VQKEY_VERSION,
                       "print the version and exit");
  app.add_option("-C,--directory", o.directory,
                 "work in DIR instead of the current directory: the key store there, and "
                 "relative message FILE paths taken from DIR too")
      ->type_name("DIR");
  app.add_flag("-v,--verbose", o.verbose,
               "also show the library's own diagnostic lines on standard error");
  // Inherited by subcommands created afterwards, like the fallthrough setting. A subcommand that
  // sets its own footer, as add and list do, shows that one in its place.
  app.footer(
      "The key store is key_contents_prv.xml and key_contents_pub.xml in the working directory.\n"
      "Exit status: 0 success, 1 the operation failed, 2 usage error, 130 interrupted.\n"
      "Run vqkey SUBCOMMAND --help for a subcommand's options.");
}

// init and check: the key files themselves.
void define_key_file_commands(CLI::App& app) {
  // init and check take no options of their own, so the returned pointers are dropped; dispatch
  // recognises both by name.
  app.add_subcommand("init",
                     "create the key files, each with an empty root element "
                     "(key_contents_prv.xml 0600, key_contents_pub.xml 0644): both, or the one "
                     "missing; never replaces a file");
  app.add_subcommand("check",
                     "check both key files: there, readable, well-formed, and modes that keep "
                     "the private keys private; every key text hex, of its key name's length "
                     "and, for a public key, a point of P-256; no handle used twice; no private "
                     "key where others can read it; a directory others cannot write; prints "
                     "each problem with its fix");
}

void define_add(CLI::App& app, AddOptions& o) {
  CLI::App* add = app.add_subcommand(
      "add",
      "add a record; the hex key text is read from standard input (at a terminal: one line, "
      "after a prompt, not shown, then typed again), or --generate makes a P-256 key pair");
  add->footer(
      "Key text of 64 hex digits (and the private key of --generate) goes through the library's "
      "adder: it stores the record, then waits 5 seconds before it returns. At a terminal vqkey "
      "says so; Ctrl-C during the wait ends vqkey and keeps the stored record. Blanks and line "
      "ends in the key text are ignored. A raw public key X||Y added with --public must be a "
      "point of P-256. At a terminal, the key is typed twice and add then prints its check "
      "value: the first 3 bytes of SHA-256 of the key bytes, as vqkey list shows it.\n"
      "With --generate -n " +
      std::string(velquora::kEcdsaSigningKeyName) + ", an " + velquora::kEcdsaVerificationKeyName +
      " of the uid is the public key of the pair: "
      "--replace replaces it too, and without --replace add refuses to leave it behind.");
  add_uid(add, o.uid);
  add_key_name(add, o.key_name);
  add_optional(add, "-m,--metadata", o.metadata, "metadata text of the record");
  // The pointers to this flag and to --generate are kept for the rules at the end of the function,
  // which the parser enforces before any command code runs.
  CLI::Option* pub = add->add_flag("--public", o.public_file,
                                   "add to key_contents_pub.xml instead of key_contents_prv.xml");
  add->add_flag("--replace", o.replace,
                "replace the key and metadata of an existing record of the same uid and key name");
  CLI::Option* gen = add->add_flag(
      "-g,--generate", o.generate,
      "make a P-256 key pair: the private key (64 hex characters) goes to key_contents_prv.xml");
  // Without --generate there is no pair to take a public key from, so "add --public-name NAME"
  // alone is refused as a usage error. The dependency goes one way: --generate without
  // --public-name is accepted and leaves o.public_name empty.
  add_optional(add, "--public-name", o.public_name,
               "with --generate: also add the raw public key X||Y (128 hex characters) to "
               "key_contents_pub.xml under this key name")
      ->needs(gen);
  // --generate puts the private key into key_contents_prv.xml, which contradicts --public, so the
  // two cannot be combined in either order.
  gen->excludes(pub);
}

void define_list(CLI::App& app, ListOptions& o) {
  CLI::App* list =
      app.add_subcommand("list", "list every record of both key files (never the key text)");
  list->add_flag("--json", o.json,
                 "one JSON document for scripts: {\"records\": [...], \"warnings\": [...]}; a "
                 "record's file, uid, key_name, handle and metadata are strings as stored, "
                 "key_bytes a number, check_value 6 hex digits; a field the record lacks is "
                 "null");
  list->footer(
      "A record's check value is the first 3 bytes of SHA-256 of its key bytes: it tells "
      "whether two keys are the same without showing either (none for key text that is not "
      "hex digits of even length).\n"
      "When one key file cannot be used, the other's records are listed, the cause is a "
      "warning on standard error (and in \"warnings\"), and the exit status is 1.");
}

// Shares RecordOptions with copy: export fills public_file and leaves copy_name alone, copy does
// the opposite.
void define_export(CLI::App& app, RecordOptions& o) {
  CLI::App* exp = app.add_subcommand("export", "print the hex key text of one record");
  add_uid(exp, o.uid);
  add_key_name(exp, o.key_name);
  exp->add_flag("--public", o.public_file,
                "read key_contents_pub.xml instead of key_contents_prv.xml");
}

void define_delete(CLI::App& app, DeleteOptions& o) {
  CLI::App* del =
      app.add_subcommand("delete", "delete one record, by handle or by uid and key name");
  CLI::Option* handle = add_optional(del, "--handle", o.handle, "handle of the record");
  CLI::Option* uid = add_optional(del, "-u,--uid", o.uid, kUidHelp);
  CLI::Option* name = add_optional(del, "-n,--name", o.key_name, kKeyNameHelp);
  // Together with the two needs rules below, this lets through a handle alone, a uid with a key
  // name, or none of the three. "delete -u U" fails for the missing name, and "delete --handle H
  // -n N" fails for the mix.
  handle->excludes(uid)->excludes(name);
  uid->needs(name);
  name->needs(uid);
  // run_delete refuses a call without either: the parser's own rule would
  // print a line about option counts in the usage text.
}

void define_copy(CLI::App& app, RecordOptions& o) {
  CLI::App* copy = app.add_subcommand(
      "copy", "copy a record of key_contents_prv.xml under another key name, with a new handle");
  add_uid(copy, o.uid);
  add_key_name(copy, o.key_name, "key name of the record to copy");
  copy->add_option("--to", o.copy_name, "key name of the copy")->required();
}

void define_repoint_srk(CLI::App& app, RepointOptions& o) {
  CLI::App* repoint =
      app.add_subcommand("repoint-srk", "give the uid's " + quoted(velquora::kSrkName) +
                                            " record the key text of the record with a handle");
  add_uid(repoint, o.uid);
  repoint->add_option("--handle", o.handle, "handle of the record whose key to take")->required();
}

void define_hmac(CLI::App& app, HmacOptions& o) {
  CLI::App* hmac = app.add_subcommand(
      "hmac", "HMAC-SHA-256 tag of a message under a stored key; --check verifies a tag");
  add_uid(hmac, o.uid);
  // The value must be one of the four words listed in the check; another one stops the parse as a
  // usage error. The default shown in the help is whatever o.key holds at this moment, so it is
  // changed in HmacOptions and not here.
  hmac->add_option("-k,--key", o.key,
                   std::string(velquora::kSrkName) + " or " + velquora::kCrkName +
                       " (root key), csk (client session key " +
                       quoted(velquora::kClientSessionKeyName) + "), kts (KTS HMAC key of a slot)")
      ->check(CLI::IsMember({velquora::kSrkName, velquora::kCrkName, "csk", "kts"}))
      ->capture_default_str();
  // No parser rule links --kts-slot and --peer to --key kts. run_hmac receives whatever
  // combination was typed, with the options not given left empty.
  add_optional(hmac, "--kts-slot", o.kts_slot, "with --key kts: the KTS slot");
  add_optional(hmac, "--peer", o.peer,
               "with --key kts: peer raw public key X||Y, 128 hex characters");
  add_optional(hmac, "--check", o.check, "verify this tag (64 hex characters)");
  add_input(hmac, o.input);
}

void define_sign(CLI::App& app, SignOptions& o) {
  CLI::App* sign =
      app.add_subcommand("sign", "ECDSA P-256 signature over SHA-256 of a message, with " +
                                     quoted(velquora::kEcdsaSigningKeyName));
  add_uid(sign, o.uid);
  // An empty kts_slot means the option was absent, which is how run_sign can tell the uid's own
  // signing key from a slot key.
  add_optional(sign, "--kts-slot", o.kts_slot,
               "sign with the KTS key \"ecdsa_prv_slot_N\" of this slot instead");
  add_input(sign, o.input);
}

void define_verify(CLI::App& app, VerifyOptions& o) {
  CLI::App* verify = app.add_subcommand("verify", "verify an ECDSA signature with " +
                                                      quoted(velquora::kEcdsaVerificationKeyName) +
                                                      "; exit status 1 when it does not verify");
  add_uid(verify, o.uid);
  verify->add_option("-s,--signature", o.signature, "signature r||s, 128 hex characters")
      ->required();
  add_input(verify, o.input);
}

void define_derive(CLI::App& app, DeriveOptions& o) {
  CLI::App* derive = app.add_subcommand(
      "derive", "derive the session key from a counter value and print its tag over a message");
  add_uid(derive, o.uid);
  derive->add_option("-c,--counter", o.counter, "counter value, 1 to 6 bytes in hex")->required();
  // The pointer is kept so that --peer can exclude this option. As in hmac, the allowed words are
  // checked by the parser and the default comes from the options struct.
  CLI::Option* root = derive
                          ->add_option("--root", o.root,
                                       std::string("HMAC derivation under the root key from ") +
                                           velquora::kSrkName + " or " + velquora::kCrkName)
                          ->check(CLI::IsMember({velquora::kSrkName, velquora::kCrkName}))
                          ->capture_default_str();
  // The exclusion looks at what was typed, not at values: --peer alone is accepted although o.root
  // still holds its initial value. Whether o.peer is set is therefore what tells the two
  // derivations apart, not the content of o.root.
  add_optional(derive, "--peer", o.peer,
               "ECDH derivation with " + quoted(velquora::kEcdhKeyName) +
                   " and this peer raw public key X||Y (128 hex characters)")
      ->excludes(root);
  add_optional(derive, "--check", o.check, "verify this session tag (64 hex characters)");
  add_input(derive, o.input);
}

// The subcommands in the order the help text lists them.
void define(CLI::App& app, Options& o) {
  // Has to come first, because the subcommands copy the fallthrough setting and the footer from
  // app when they are created.
  define_global(app, o);
  define_key_file_commands(app);
  define_add(app, o.add);
  define_list(app, o.list);
  define_export(app, o.export_);
  define_delete(app, o.del);
  define_copy(app, o.copy);
  define_repoint_srk(app, o.repoint);
  define_hmac(app, o.hmac);
  define_sign(app, o.sign);
  define_verify(app, o.verify);
  define_derive(app, o.derive);
  app.add_subcommand("demo",
                     "run the typical request from open to close in a fresh temporary key store");
}

// The signal that ended the command, raised again once everything is wiped.
int interrupted_by = 0;

// The first word on the command line that is neither an option of vqkey
// itself nor its value: the subcommand the user meant.
std::string first_word(int argc, char** argv) {
  // Works on the raw arguments because the parser has recognised no subcommand when this is
  // called. For "vqkey -C dir lst" it skips -C and dir and returns "lst"; "--directory=dir" is a
  // single word starting with a dash and is skipped whole.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-C" || arg == "--directory") {
      // Steps over the value as well. When -C is the last argument this moves past argc, the loop
      // ends and the result is empty.
      ++i;
      continue;
    }
    if (!arg.empty() && arg[0] == '-') continue;
    return arg;
  }
  return {};
}

// Maps the parsed subcommand to its run function and returns that function's exit status. A new
// subcommand needs a branch here as well as a define function, and its name must be spelled the
// same in both.
int dispatch(const CLI::App& app, const Options& o) {
  const CLI::App* sub = app.get_subcommands().front();
  const std::string& name = sub->get_name();
  if (name == "init") return run_init(o.directory);
  if (name == "check") return run_check(o.directory, o.directory_is_link);
  // Placed after init and check, so those two run without this warning; check looks at the file
  // modes itself. demo is left out because it works in a temporary store of its own, not in the
  // user's directory.
  if (name != "demo") warn_if_private_file_exposed(o.directory);
  if (name == "add") return run_add(o.add);
  if (name == "list") return run_list(o.list);
  if (name == "export") return run_export(o.export_);
  if (name == "delete") return run_delete(o.del);
  if (name == "copy") return run_copy(o.copy);
  if (name == "repoint-srk") return run_repoint_srk(o.repoint);
  if (name == "hmac") return run_hmac(o.hmac);
  if (name == "sign") return run_sign(o.sign);
  if (name == "verify") return run_verify(o.verify);
  if (name == "derive") return run_derive(o.derive);
  if (name == "demo") return run_demo();
  // No return follows, so this call must not come back. It is reached only when a subcommand is
  // defined but has no branch above.
  usage_error("unknown subcommand " + name);
}

// The parser's message on one line, without trailing blanks.
std::string one_line(std::string cause) {
  // Line breaks become blanks first, so a trailing one is then removed with the other trailing
  // blanks: "a\nb\n" turns into "a b".
  for (char& ch : cause) {
    if (ch == '\n') ch = ' ';
  }
  while (!cause.empty() && cause.back() == ' ') cause.pop_back();
  return cause;
}

// What the parser stopped at: --help and --version print their text to the
// results; anything else is a usage error of one line on standard error.
int finish_parse(const CLI::App& app, const CLI::ParseError& e, int argc, char** argv) {
  // The parser reports --help and --version by throwing too, with the exit code for success, so
  // they arrive here along with the real errors.
  if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
    // --help and --version: to the results, exit status 0.
    app.exit(e, results(), std::cerr);
    // Results are buffered, so a standard output that cannot be written shows only at the flush.
    // Help text that was lost must not end with status 0.
    return flush_results() ? 0 : kExitFailed;
  }
  const auto subs = app.get_subcommands();
  // Empty means that no word matched a subcommand. If the user typed one, as in "vqkey lst", the
  // message names it; with only options, as in "vqkey -v", first_word returns nothing and the
  // parser's own message is used below.
  if (subs.empty()) {
    const std::string unknown = first_word(argc, argv);
    if (!unknown.empty()) {
      std::cerr << "vqkey: usage error: unknown subcommand \"" << unknown
                << "\" (see vqkey --help)\n";
      return kExitUsage;
    }
  }
  const std::string sub = subs.empty() ? "" : subs.front()->get_name();
  std::cerr << "vqkey: " << (sub.empty() ? "" : sub + ": ") << "usage error: " << one_line(e.what())
            << " (see vqkey " << (sub.empty() ? "" : sub + " ") << "--help)\n";
  return kExitUsage;
}

// Whether `path`, trailing slashes aside (with them lstat would follow the
// link), is a symbolic link.
bool names_a_link(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st;
  // False without -C, and also when lstat fails. A directory that does not exist is thus no error
  // at this point; the chdir in run_parsed reports it. The loop above turns "keys//" into "keys"
  // but leaves "/" whole.
  return !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Runs the parsed subcommand in its directory; a failure or an interrupt is
// one line naming the subcommand, after the results printed so far.
int run_parsed(const CLI::App& app, const Options& o) {
  const std::string subcommand = app.get_subcommands().front()->get_name();
  // Must precede dispatch, since warn puts this name in front of its text.
  set_subcommand_name(subcommand);
  show_library_messages(o.verbose);
  try {
    // Inside the try, so that a failure gets the same one-line report as one from the command. It
    // comes before dispatch because the key files and relative message paths are looked up in the
    // working directory.
    if (!o.directory.empty() && chdir(o.directory.c_str()) != 0) {
      fail("-C " + o.directory + ": " + std::strerror(errno));
    }
    const int status = dispatch(app, o);
    // A command that succeeded still fails if its results did not reach standard output, for
    // example an exported key written to a full disk.
    if (!flush_results()) fail("cannot write the results to standard output");
    return status;
  } catch (const Failure& f) {
    // Pushes out the buffered results first, so that on a shared terminal they appear before the
    // error line. The return value is ignored because the exit status is a failure already.
    flush_results();
    std::cerr << "vqkey: " << subcommand << ": "
              << (f.exit_status() == kExitUsage ? "usage error: " : "") << f.what() << '\n';
    return f.exit_status();
  } catch (const Interrupted& i) {
    // This flush also wipes the result buffer. That matters here because main goes on to end the
    // process by signal, and then no static destructor runs to wipe it.
    flush_results();
    std::cerr << "vqkey: " << subcommand << ": " << i.what() << '\n';
    // Only noted here, not raised, so that run can return and destroy its locals first. The status
    // below is 128 + N, which is 130 for SIGINT.
    interrupted_by = i.signal();
    return 128 + i.signal();
  } catch (const std::bad_alloc&) {
    // Written piece by piece from literals and a string that already exists, so the report does
    // not build another string while memory is short.
    std::cerr << "vqkey: " << subcommand << ": out of memory\n";
    return kExitFailed;
  }
}

// Defines the options, parses, then runs the chosen subcommand. Parse errors end in finish_parse,
// before the directory is changed or any command code has run.
int run(int argc, char** argv) {
  CLI::App app{
      "vqkey: provisions and inspects the key store of the velquora library and runs "
      "its operations",
      "vqkey"};
  Options o;
  define(app, o);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return finish_parse(app, e, argc, argv);
  }
  // Has to happen before run_parsed changes directory: a relative path such as "keys" would
  // afterwards be looked up inside keys itself.
  o.directory_is_link = names_a_link(o.directory);
  return run_parsed(app, o);
}

}  // namespace

int main(int argc, char** argv) {
  // Installed before anything else, so that library lines from the first call on go through the
  // tool's handler. They are kept from then on but shown only once run_parsed has turned that on
  // for -v.
  vqkey::collect_library_messages();
  const int status = run(argc, argv);
  if (interrupted_by != 0) {
    // Ended as the signal ends a program, so that a calling shell sees it.
    std::signal(interrupted_by, SIG_DFL);
    // With the default action restored, the signal normally ends the process here. The return
    // below then serves the runs that were not interrupted, and gives 128 + N should the signal
    // not end the process.
    std::raise(interrupted_by);
  }
  return status;
}
