/*
 * Builds the requests and answers for picking up a waiting call whose connection was cut, working
 * on JSON values alone. For a run, the label goes into the first params, the same token then finds
 * the terminal, and a new wait on its address completes the answer. For a send, the typing goes
 * first, and its answer decides between a real wait and a ready-made one. Nothing is kept between
 * calls, so the caller must hold on to the token and the typing's answer.
 */
#include "api/resume.hpp"

namespace zc::api::resume {

std::optional<std::string> run_token(const json::Value& params) {
  const json::Value* labels = params.is_object() ? params.find("labels") : nullptr;
  const json::Value* token = labels ? labels->find(kRunLabel) : nullptr;
  if (!token || !token->is_string()) return std::nullopt;
  const std::string& t = token->as_string();
  if (t.size() != 32 || t.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  return t;
}

void add_run_label(json::Value& params, std::string_view token) {
  if (!params.is_object() && !params.is_null()) return;
  json::Value* labels = params.find("labels");
  if (labels && !labels->is_object() && !labels->is_null()) return;
  if (!labels) labels = &params.set("labels", json::Value::object());
  labels->set(std::string(kRunLabel), token);
}

json::Value find_run_params(std::string_view token) {
  json::Value labels = json::Value::object();
  labels.set(std::string(kRunLabel), token);
  json::Value params = json::Value::object();
  params.set("all", true);
  params.set("labels", std::move(labels));
  return params;
}

std::optional<std::string> first_address(const json::Value& listed) {
  const json::Value* terminals = listed.find("terminals");
  // The check for an empty list has to come before front(), which is undefined on an empty array.
  if (!terminals || !terminals->is_array() || terminals->as_array().empty()) return std::nullopt;
  const json::Value* address = terminals->as_array().front().find("address");
  if (!address || !address->is_string()) return std::nullopt;
  return address->as_string();
}

json::Value wait_params(std::string_view terminal, double remaining, const json::Value& caller) {
  json::Value wait = json::Value::object();
  wait.set("terminal", terminal);
  wait.set("timeout", remaining);
  wait.set("caller", caller);
  return wait;
}

double asked_seconds(const json::Value& params, double fallback) {
  const json::Value* t = params.is_object() ? params.find("timeout") : nullptr;
  // This asks whether a number is there, not whether it is above zero: a `timeout` of 0 returns 0
  // and not the fallback.
  if (t)
    if (auto seconds = t->get_f64()) return *seconds;
  return fallback;
}

json::Value typing_params(json::Value params) {
  if (params.is_object()) params.set("wait", false);
  return params;
}

bool not_started(const json::Value& sent) {
  const json::Value* started = sent.is_object() ? sent.find("started") : nullptr;
  // A missing or null `started` gives false here, so a program that reports no status is still
  // waited on.
  return started && started->is_bool() && !started->as_bool();
}

json::Value not_started_wait(const json::Value& view) {
  auto member = [&](std::string_view key) {
    const json::Value* v = view.is_object() ? view.find(key) : nullptr;
    return v ? *v : json::Value();
  };
  json::Value status = member("status");
  // The view holds its status as an object, while a wait result holds just the word, so `state` is
  // taken out of it.
  json::Value word = status.is_object() && status.find("state") ? *status.find("state") : json::Value();
  json::Value wait = json::Value::object();
  wait.set("terminal", member("address"));
  wait.set("ended", false);
  wait.set("reason", "not_started");
  wait.set("status", std::move(word));
  wait.set("turn", member("turn"));
  wait.set("exit_code", member("exit_code"));
  wait.set("signal", member("signal"));
  wait.set("children", json::Value::array());
  return wait;
}

json::Value send_answer(json::Value waited, const json::Value* sent) {
  json::Value answer = json::Value::object();
  // `from` may point into `waited`, so its members must be copied before `waited` is moved into
  // the answer below.
  const json::Value* from = sent && sent->is_object() ? sent : &waited;
  for (const char* key : {"status", "turn"}) {
    const json::Value* v = from->find(key);
    answer.set(key, v ? *v : json::Value());
  }
  const json::Value* started = sent && sent->is_object() ? sent->find("started") : nullptr;
  answer.set("started", started ? *started : json::Value());
  answer.set("wait", std::move(waited));
  return answer;
}

json::Value run_answer(json::Value view, json::Value waited, std::string output) {
  view.set("wait", std::move(waited));
  view.set("output", std::move(output));
  return view;
}

}  // namespace zc::api::resume
