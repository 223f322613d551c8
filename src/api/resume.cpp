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
  if (t)
    if (auto seconds = t->get_f64()) return *seconds;
  return fallback;
}

json::Value send_answer(json::Value waited) {
  json::Value answer = json::Value::object();
  const json::Value* status = waited.find("status");
  const json::Value* turn = waited.find("turn");
  answer.set("status", status ? *status : json::Value());
  answer.set("turn", turn ? *turn : json::Value());
  answer.set("wait", std::move(waited));
  return answer;
}

json::Value run_answer(json::Value view, json::Value waited, std::string output) {
  view.set("wait", std::move(waited));
  view.set("output", std::move(output));
  return view;
}

}  // namespace zc::api::resume
