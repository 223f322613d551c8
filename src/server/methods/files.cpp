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

// One file method: its body runs on the blocking pool with the params and whether the caller is
// another core; a body that throws answers internal with its text. A request dropped meanwhile
// leaves the body running to its end, its outcome discarded. (The co_await's result is named: g++ 12
// destroys temporaries of a co_await expression twice.)
template <class Job, class R, Result<R> (*Body)(const Job&)>
asio::awaitable<Result<R>> on_pool(api::DispatchContext& ctx, decltype(Job::params) p) {
  auto out = std::make_shared<std::optional<Result<R>>>();
  std::function<Result<void>()> work = [out, job = Job{std::move(p), ctx.from_core}] {
    out->emplace(Body(job));
    return Result<void>();
  };
  auto done = co_await runtime::on_blocking_pool(*ctx.runtime, std::move(work));
  if (!done) co_return fail(std::move(done.error()));
  co_return std::move(**out);
}

constexpr auto file_read = &on_pool<tools::files::ReadJob, api::FileReadResult, &tools::files::read>;
constexpr auto file_write = &on_pool<tools::files::WriteJob, api::FileResult, &tools::files::write>;
constexpr auto file_edit = &on_pool<tools::files::EditJob, api::FileResult, &tools::files::edit>;

// Inline on the run-time thread: the decoding and a write of at most 8 MiB, no await.
asio::awaitable<Result<api::PutResult>> terminal_put(api::DispatchContext& ctx, api::PutParams p) {
  co_return tools::files::put(*ctx.runtime, p);
}

}  // namespace

std::span<const api::Method> put_rows() {
  static constexpr api::Method rows[] = {
      api::row<&terminal_put>(
          "terminal.put",
          "Write bytes to a file beside a live terminal, on its machine, for its program to read (a pasted "
          "image). Lands in a folder of its own, removed with the terminal; the name is kept (a suffix "
          "when taken). Types nothing: paste the path yourself.",
          {"not_found", "machine_unknown", "finished", "invalid_params"},
          {.route = api::RouteBy::Terminal}),
  };
  return rows;
}

std::span<const api::Method> file_rows() {
  static constexpr api::Method rows[] = {
      api::row<file_read>(
          "file.read",
          "Read a text file here or on a machine (`on`): lines from `offset`, at most `limit` and 8 MB, "
          "and how many it has.",
          {"invalid_params", "not_found", "not_text", "io", "machine_unknown", "unavailable", "needs_update"},
          {.route = api::RouteBy::On}),
      api::row<file_write>(
          "file.write",
          "Write a file here or on a machine (`on`), making missing folders. Swapped in whole: a reader "
          "sees old or new, never half. An existing file keeps its mode; a symlink is followed.",
          {"invalid_params", "io", "machine_unknown", "unavailable", "needs_update"},
          {.route = api::RouteBy::On}),
      api::row<file_edit>(
          "file.edit",
          "Edit a text file here or on a machine (`on`): each `old` must be found exactly once in the file "
          "as it was, edits must not overlap; all are made or none. Written like file.write.",
          {"invalid_params", "edit_failed", "not_found", "not_text",
           "io", "machine_unknown", "unavailable", "needs_update"},
          {.route = api::RouteBy::On}),
  };
  return rows;
}

}  // namespace zc::server::methods
