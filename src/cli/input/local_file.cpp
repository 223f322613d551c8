/*
 * Loads the file named in the request into its data as base64, or turns a failed read into an
 * error.
 */
#include "cli/input/local_file.hpp"

#include "cli/input/base64.hpp"
#include "platform/local_file.hpp"

namespace zc::cli {

RpcError unreadable_file_error(std::string_view path, std::string_view reason) {
  return RpcError::app("usage", "cannot read " + std::string(path) + ": " + std::string(reason));
}

Result<api::PutParams> with_file_data(api::PutParams params) {
  auto file = platform::read_local_file(params.name, kMaxPayloadBytes);
  if (!file) return fail(unreadable_file_error(params.name, file.error().message()));
  // A successful call still needs its status checked, since bytes are used only after read.
  switch (file->status) {
    case platform::LocalFile::Status::not_regular:
      return fail(unreadable_file_error(params.name, "not a regular file"));
    case platform::LocalFile::Status::too_large:
      return fail(RpcError::invalid_params("at most 8 MB"));
    case platform::LocalFile::Status::read:
      break;
  }
  // The limit applies to raw bytes: a full 8388608 become 11184812 characters here.
  params.data = encode_base64(file->bytes);
  return params;
}

}  // namespace zc::cli
