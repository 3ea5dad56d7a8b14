// POST /preview: the service's reading of a set's content, nothing stored.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "in_process_service.h"
#include "model/digest.h"

namespace quelto::server {
namespace {

using testing::InProcessService;

struct Case {
  std::string content_type;
  std::string body;
  unsigned status;
  std::string answer;  // the whole body
};

TEST(ConfigSetPreview, ReadsAsImportAndWritesAsTheHash) {
  InProcessService service;
  Credentials alice = service.Issue("alice");
  const std::string kEmptyHash = "ca3d163bab055381827226140568f3bef7eaac187cebd76878e0b63e9e442356";
  const Case cases[] = {
      // An environment file, keys given in YAML order (digit runs by value,
      // letters after the rest), the empty key dropped as a stored set drops it.
      {"text/plain; charset=utf-8", "b: 1\nPORT_10: x\nPORT_2: 'y z'\n\"\": gone\n", 200,
       R"({"key_values":{"PORT_10":"x","PORT_2":"y z","b":"1"},"keys":["PORT_2","PORT_10","b"],)"
       R"("yaml":"PORT_2: y z\nPORT_10: x\nb: \"1\"\n","hash":")"
       "HASH1\"}"},
      {"", "", 200,
       R"({"key_values":{},"keys":[],"yaml":"{}\n","hash":")" + kEmptyHash + "\"}"},
      {"application/json", R"({"key_values":{"Z":"ü","A":"1"}})", 200,
       R"({"key_values":{"A":"1","Z":"ü"},"keys":["A","Z"],"yaml":"A: \"1\"\nZ: ü\n","hash":"HASH2"})"},
      {"application/json; charset=utf-8", R"({"key_values":null})", 200,
       R"({"key_values":null,"keys":[],"yaml":"{}\n","hash":")" + kEmptyHash + "\"}"},
      // Refused with the reader's own words.
      {"text/plain", "A: [1, 2]\n", 400, ""},
      {"text/plain", "A: !!binary /w==\n", 400,
       "{\"errors\":[{\"status\":\"Value of \\\"A\\\" is not UTF-8 text; the service cannot keep "
       "it\",\"code\":400}]}\n"},
      {"application/json", R"({"key_values":{"A":1}})", 400, ""},
      {"application/json", "A: 1", 400, ""},
  };
  for (const Case& c : cases) {
    Request request = testing::MakeRequest("POST", "/preview", c.body);
    if (!c.content_type.empty()) request.message.set("Content-Type", c.content_type);
    testing::SignAs(request, alice);
    Response answer = service.Send(std::move(request));
    EXPECT_EQ(answer.result_int(), c.status) << c.body << "\n" << answer.body();
    if (c.status != 200) {
      if (!c.answer.empty()) {
        EXPECT_EQ(answer.body(), c.answer) << c.body;
      }
      if (c.body == "A: [1, 2]\n") {
        EXPECT_NE(answer.body().find("YAML must be only one level of key:values"), std::string::npos)
            << answer.body();
      }
      continue;
    }
    // The hash is the SHA-256 of the YAML text the answer holds.
    std::string expected = c.answer;
    nlohmann::json parsed = nlohmann::json::parse(answer.body());
    EXPECT_EQ(parsed["hash"], Sha256Hex(parsed["yaml"].get<std::string>())) << c.body;
    for (const std::string placeholder : {"HASH1", "HASH2"}) {
      std::size_t at = expected.find(placeholder);
      if (at != std::string::npos) expected.replace(at, placeholder.size(), parsed["hash"]);
    }
    EXPECT_EQ(answer.body(), expected) << c.body;
  }
  // Nothing was stored.
  EXPECT_EQ(service.SendAs(alice, "GET", "/configsets").body(), "[]");
  // And nobody reads it unsigned.
  EXPECT_EQ(service.Send(testing::MakeRequest("POST", "/preview", "A: 1\n")).result_int(), 401u);
}

}  // namespace
}  // namespace quelto::server
