/*
 * Builds HTTP requests, signs them with a credential's clear secret, and hands them straight to
 * the service router with no sockets, reading the streamed answer into an ordinary response.
 * InProcessService puts a store, a secret box, a nonce cache and an answer cache into one Service
 * and builds its router once. It also writes credentials directly into the store. Issue, Send and
 * SendAs dereference the store, box and router, so they depend on the constructor having
 * succeeded, which ready() reports.
 */
#include "in_process_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/base64.h"
#include "model/signature.h"

namespace quelto::server::testing {

Request MakeRequest(std::string method, std::string target, std::string body,
                    std::map<std::string, std::string> headers) {
  Request request;
  request.message.method_string(method);
  request.message.target(target);
  // Version 11 is HTTP/1.1, which Answer also sets on the response.
  request.message.version(11);
  for (const auto& [name, value] : headers) request.message.set(name, value);
  request.message.body() = std::move(body);
  return request;
}

void SignAs(Request& request, const Credentials& credential, const Timestamp& now) {
  // Only the method and body are signed, at `now`; the target is not passed in. If signing fails,
  // ASSERT_TRUE returns from this function and leaves the request unsigned.
  auto headers = SignRequest(request.method(), request.message.body(), credential.ApiKey,
                             credential.Secret, now);
  ASSERT_TRUE(headers.ok()) << headers.error().message();
  request.message.set(kKeyHeader, headers->key);
  request.message.set(kTimeHeader, headers->time);
  request.message.set(kSignatureHeader, headers->signature);
}

Response Answer(const Router& router, Request request) {
  RequestContext ctx;
  Response response;
  response.version(11);
  router.Serve(ctx, request, response);
  // Collects whatever the router streamed into the plain body and drops the stream, so callers
  // read the answer through body() alone.
  response.body() = DrainBody(response);
  response.stream = nullptr;
  return response;
}

nlohmann::json JsonBody(const Response& response) {
  // With exceptions turned off, text that is not JSON yields a discarded value instead of
  // throwing, so comparisons against it simply fail.
  return nlohmann::json::parse(response.body(), nullptr, false);
}

InProcessService::InProcessService(std::vector<std::string> allowed_origins, std::size_t max_body)
    : InProcessService("", std::move(allowed_origins), max_body) {}

std::unique_ptr<InProcessService> InProcessService::OnStore(const std::string& store_url) {
  return std::unique_ptr<InProcessService>(new InProcessService(store_url, {}, 65536));
}

InProcessService::InProcessService(std::string store_url, std::vector<std::string> allowed_origins,
                                   std::size_t max_body) {
  // An empty URL selects a SQLite file inside this object's temporary directory.
  if (store_url.empty()) store_url = "sqlite:" + dir_.Join("quelto.db");
  auto store = storage::OpenEntityStore(store_url, 2);
  if (!store.ok()) {
    ADD_FAILURE() << store.error().message();
    // Returning here leaves router_ empty, so ready() reports false.
    return;
  }
  store_ = std::move(*store);
  // A fixed 32-byte key, so each instance seals credentials with the same key.
  auto box = storage::SecretBox::FromKey(std::string(32, '\x2a'));
  if (!box.ok()) ADD_FAILURE() << box.error().message();
  box_.emplace(std::move(*box));
  // The service holds raw pointers into this object's members, so the router built from it can
  // only be used while this object lives.
  service_.store = store_.get();
  service_.secrets = &*box_;
  service_.nonces = &nonces_;
  service_.answers = &answers_;
  service_.allowed_origins = std::move(allowed_origins);
  service_.max_body = max_body;
  auto router = NewServiceRouter(service_);
  if (!router.ok()) ADD_FAILURE() << router.error().message();
  router_.emplace(std::move(*router));
}

Credentials InProcessService::Issue(const std::string& account, const std::string& name) {
  auto issued = GenerateCredentials(account, name);
  EXPECT_TRUE(issued.ok());
  auto sealed = SealCredentials(*issued, *box_);
  EXPECT_TRUE(sealed.ok());
  Status put = storage::Put(*store_, *sealed);
  EXPECT_TRUE(put.ok()) << put.message();
  // The caller gets the clear secret, while the store holds only the sealed form.
  return *issued;
}

Response InProcessService::SendAs(const Credentials& credential, std::string method,
                                  std::string target, std::string body) {
  Request request = MakeRequest(std::move(method), std::move(target), std::move(body));
  SignAs(request, credential);
  return Send(std::move(request));
}

}  // namespace quelto::server::testing
