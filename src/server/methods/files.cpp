// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The rows of the file methods and of terminal.put. The bodies are tools/files'; the file methods
// run on the blocking pool, so a slow disk or a large file never stalls the run-time thread.
#include <functional>
#include <memory>
#include <optional>

#include "runtime/links.hpp"
#include "server/methods/rows.hpp"
#include "tools/files/files.hpp"
#include "tools/files/put.hpp"

namespace zc::server::methods {

namespace {

// Runs the body on the blocking pool and waits for it; a body that throws answers internal with its
// text. A request dropped meanwhile leaves the body running to its end, its outcome discarded.
template <class R, class Job>
asio::awaitable<Result<R>> on_pool(api::DispatchContext& ctx, Result<R> (*body)(const Job&), Job job) {
  auto out = std::make_shared<std::optional<Result<R>>>();
  std::function<std::expected<void, std::string>()> work = [out, body, job = std::move(job)] {
    out->emplace(body(job));
    return std::expected<void, std::string>();
  };
  auto done = co_await runtime::on_blocking_pool(*ctx.runtime, std::move(work));
  if (!done) co_return fail(RpcError::internal(std::move(done.error())));
  co_return std::move(**out);
}

asio::awaitable<Result<api::FileReadResult>> file_read(api::DispatchContext& ctx, api::FileReadParams p) {
  tools::files::ReadJob job{std::move(p), from_core(ctx)};
  co_return co_await on_pool(ctx, &tools::files::read, std::move(job));
}

asio::awaitable<Result<api::FileResult>> file_write(api::DispatchContext& ctx, api::FileWriteParams p) {
  tools::files::WriteJob job{std::move(p), from_core(ctx)};
  co_return co_await on_pool(ctx, &tools::files::write, std::move(job));
}

asio::awaitable<Result<api::FileResult>> file_edit(api::DispatchContext& ctx, api::FileEditParams p) {
  tools::files::EditJob job{std::move(p), from_core(ctx)};
  co_return co_await on_pool(ctx, &tools::files::edit, std::move(job));
}

// Inline on the run-time thread: the decoding and a write of at most 8 MiB, no await.
asio::awaitable<Result<api::PutResult>> terminal_put(api::DispatchContext& ctx, api::PutParams p) {
  co_return tools::files::put(*ctx.runtime, p);
}

}  // namespace

std::span<const api::Method> file_rows() {
  static constexpr api::Method rows[] = {
      api::row<&terminal_put>(
          "terminal.put",
          "Write bytes to a file beside a live terminal, on its machine, for its program to read (a pasted "
          "image). Lands in a folder of its own, removed with the terminal; the name is kept (a suffix when "
          "taken). Types nothing: paste the path yourself."),
      api::row<&file_read>("file.read",
                           "Read a text file here or on a machine (`on`): lines from `offset`, at most `limit` and "
                           "8 MB, and how many it has."),
      api::row<&file_write>("file.write",
                            "Write a file here or on a machine (`on`), making missing folders. Swapped in whole: a "
                            "reader sees old or new, never half. An existing file keeps its mode; a symlink is "
                            "followed."),
      api::row<&file_edit>("file.edit",
                           "Edit a text file here or on a machine (`on`): each `old` must be found exactly once in "
                           "the file as it was, edits must not overlap; all are made or none. Written like "
                           "file.write."),
  };
  return rows;
}

}  // namespace zc::server::methods
