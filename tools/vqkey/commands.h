// The subcommands. Each returns the exit status on success (0) and throws
// Failure for an operation that failed (1) or a usage error (2).
#ifndef VQKEY_COMMANDS_H
#define VQKEY_COMMANDS_H

#include <cstdint>
#include <optional>
#include <string>

#include "base/key_names.h"

namespace vqkey {

struct AddOptions {
  std::string uid;
  std::string key_name;
  std::optional<std::string> metadata;
  bool public_file = false;
  bool replace = false;
  bool generate = false;
  std::optional<std::string> public_name;
};

struct ListOptions {
  bool json = false;
};

struct RecordOptions {  // export, copy
  std::string uid;
  std::string key_name;
  bool public_file = false;
  std::string copy_name;
};

struct DeleteOptions {
  std::optional<std::string> handle;
  std::optional<std::string> uid;
  std::optional<std::string> key_name;
};

struct RepointOptions {
  std::string uid;
  std::string handle;
};

struct HmacOptions {
  std::string uid;
  std::string key = velquora::kSrkName;  // srk, crk, csk or kts
  std::optional<uint32_t> kts_slot;
  std::optional<std::string> peer;
  std::optional<std::string> check;
  std::string input = "-";
};

struct SignOptions {
  std::string uid;
  std::optional<uint32_t> kts_slot;
  std::string input = "-";
};

struct VerifyOptions {
  std::string uid;
  std::string signature;
  std::string input = "-";
};

struct DeriveOptions {
  std::string uid;
  std::string counter;
  std::string root = velquora::kSrkName;  // srk or crk
  std::optional<std::string> peer;
  std::optional<std::string> check;
  std::string input = "-";
};

// Creates both key files with an empty root element; fails with the cause
// and leaves nothing behind when either exists or cannot be made.
void create_key_files();

// `directory` is the -C argument (empty without one): fixes name the key
// files as the user reaches them. `directory_is_link`: -C names a symbolic
// link, and a chmod of the directory names the directory it leads to.
int run_init(const std::string& directory);
int run_check(const std::string& directory, bool directory_is_link);
// A warning when key_contents_prv.xml can be read or written by group or
// others, with the chmod that fixes it.
void warn_if_private_file_exposed(const std::string& directory);

int run_add(const AddOptions& options);
int run_list(const ListOptions& options);
int run_export(const RecordOptions& options);
int run_delete(const DeleteOptions& options);
int run_copy(const RecordOptions& options);
int run_repoint_srk(const RepointOptions& options);

int run_hmac(const HmacOptions& options);
int run_sign(const SignOptions& options);
int run_verify(const VerifyOptions& options);
int run_derive(const DeriveOptions& options);

int run_demo();

}  // namespace vqkey

#endif  // VQKEY_COMMANDS_H
