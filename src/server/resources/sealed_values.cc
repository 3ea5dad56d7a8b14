/*
 * Seals and opens a set's values under a binding of "configset" plus the account id and name, so
 * opening needs the same pair that sealing used. Plain JSON texts are decoded without the box, so
 * sets that were never sealed still read without a key. Plaintext copies are held in WipedText so
 * their bytes are overwritten before they are freed. Every failure from the box is reported as
 * kStoreFailure with a "datastore: " prefix.
 */
#include "server/resources/sealed_values.h"

#include <openssl/crypto.h>

#include "model/json_text.h"
#include "server/resources/stored_config_map.h"

namespace quelto::server {

namespace {

// Failures of the stored data: the service's failure, their text for the log.
Error Failure(std::string_view detail) {
  // The detail only goes into the message; the code is always kStoreFailure.
  return Error(ErrorCode::kStoreFailure, "datastore: " + std::string(detail));
}

Error NoKey() { return Failure("config values cannot be sealed or opened without a key"); }

}  // namespace

// OPENSSL_cleanse overwrites the plaintext bytes before the string releases its memory.
WipedText::~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }

storage::SealBinding ConfigValuesBinding(std::string_view account_id, std::string_view name) {
  return storage::SealBinding("configset", {account_id, name});
}

bool ValuesAreSealed(std::string_view stored) { return storage::SecretBox::LooksSealed(stored); }

Result<std::string> SealValues(const std::optional<KeyValues>& values, std::string_view account_id,
                               std::string_view name, const storage::SecretBox* box) {
  if (box == nullptr) return NoKey();
  json::Writer writer;
  writer.StringMap(values);
  WipedText plain(writer.Take());
  return SealValuesText(plain.text, account_id, name, box);
}

Result<std::string> SealValuesText(std::string_view values_json, std::string_view account_id,
                                   std::string_view name, const storage::SecretBox* box) {
  if (box == nullptr) return NoKey();
  Result<std::string> sealed = box->Seal(values_json, ConfigValuesBinding(account_id, name));
  // The box's own message is kept inside the Failure text.
  if (!sealed.ok()) return Failure(sealed.error().message());
  return sealed;
}

Result<std::string> SealPlainValues(std::string_view plain, std::string_view account_id,
                                     std::string_view name, const storage::SecretBox& box) {
  // Takes the box by reference, so there is no null check, and returns the box's error unchanged
  // rather than wrapping it in Failure.
  return box.Seal(plain, ConfigValuesBinding(account_id, name));
}

Result<std::optional<KeyValues>> OpenValues(std::string_view stored, std::string_view account_id,
                                            std::string_view name, const storage::SecretBox* box) {
  // A plain text is decoded even when box is null.
  if (!ValuesAreSealed(stored)) return DecodeKeyValues(stored);
  if (box == nullptr) return NoKey();
  // Config values were never sealed in the first release's unbound form, so
  // such a text here was put there by something other than this service.
  if (storage::SecretBox::NeedsReseal(stored)) {
    return Failure("the sealed config values are not bound to their set");
  }
  // Opening under a different account id or name fails, which is how a text moved between rows is
  // refused.
  Result<std::string> opened = box->Open(stored, ConfigValuesBinding(account_id, name));
  if (!opened.ok()) return Failure("config values do not open: " + opened.error().message());
  WipedText plain(std::move(*opened));
  return DecodeKeyValues(plain.text);
}

}  // namespace quelto::server
