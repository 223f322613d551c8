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

// The body's outcome slot and the work that fills it on the blocking pool. A request dropped
// meanwhile leaves the body running to its end, its outcome discarded.
template <class R>
using Outcome = std::shared_ptr<std::optional<Result<R>>>;

template <class R, class Job>
std::function<std::expected<void, std::string>()> pool_work(const Outcome<R>& out, Result<R> (*body)(const Job&),
                                                            Job job) {
  return [out, body, job = std::move(job)] {
    out->emplace(body(job));
    return std::expected<void, std::string>();
  };
}

// A body that threw answers internal with its text. (Named results, not temporaries, around each
// co_await: g++ 12 destroys temporaries of a co_await expression twice.)
template <class R>
Result<R> outcome(std::expected<void, std::string> done, std::optional<Result<R>>& out) {
  if (!done) return fail(RpcError::internal(std::move(done.error())));
  return std::move(*out);
}

asio::awaitable<Result<api::FileReadResult>> file_read(api::DispatchContext& ctx, api::FileReadParams p) {
  auto out = std::make_shared<std::optional<Result<api::FileReadResult>>>();
  auto work = pool_work(out, &tools::files::read, tools::files::ReadJob{std::move(p), from_core(ctx)});
  auto done = co_await runtime::on_blocking_pool(*ctx.runtime, std::move(work));
  co_return outcome(std::move(done), *out);
}

asio::awaitable<Result<api::FileResult>> file_write(api::DispatchContext& ctx, api::FileWriteParams p) {
  auto out = std::make_shared<std::optional<Result<api::FileResult>>>();
  auto work = pool_work(out, &tools::files::write, tools::files::WriteJob{std::move(p), from_core(ctx)});
  auto done = co_await runtime::on_blocking_pool(*ctx.runtime, std::move(work));
  co_return outcome(std::move(done), *out);
}

asio::awaitable<Result<api::FileResult>> file_edit(api::DispatchContext& ctx, api::FileEditParams p) {
  auto out = std::make_shared<std::optional<Result<api::FileResult>>>();
  auto work = pool_work(out, &tools::files::edit, tools::files::EditJob{std::move(p), from_core(ctx)});
  auto done = co_await runtime::on_blocking_pool(*ctx.runtime, std::move(work));
  co_return outcome(std::move(done), *out);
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
