#include "cli/commands.h"

#include <cerrno>
#include <cstring>

#include "cli/output.h"

namespace quelto::cli {
namespace {

Error WrongNumberOfArguments() { return Error("Wrong number of arguments"); }

Result<apiCredentials> CredentialsOf(const ServiceSettings& settings, const Context& c) {
  return getCredentials(settings.sources, c.GlobalString("apikey"), c.GlobalString("secret"),
                        c.GlobalString("profile"));
}

}  // namespace

void FileCloser::operator()(std::FILE* f) const {
  if (f != nullptr && owned) std::fclose(f);
}

Result<InputFile> getInputFile(const std::string& filename, std::FILE* stdin_file) {
  if (filename == "--") return InputFile(stdin_file, FileCloser{false});
  std::FILE* f = std::fopen(filename.c_str(), "rb");
  if (f == nullptr) return Error("open " + filename + ": " + std::strerror(errno));
  return InputFile(f);
}

Status ImportAction(const ServiceSettings& settings, const Context& c) {
  if (c.Args().size() != 2) return WrongNumberOfArguments();
  Result<apiCredentials> credentials = CredentialsOf(settings, c);
  if (!credentials.ok()) return credentials.error();
  if (!credentials->Valid()) return Error("invalid API credentials");

  const std::string& filename = c.Args()[1];
  Result<InputFile> file = getInputFile(filename, c.console().in);
  if (!file.ok()) return file.error();
  Result<ConfigMap> cfg =
      NewConfigMapFromFile(c.Args()[0], file->get(), filename == "--" ? "/dev/stdin" : filename);
  if (!cfg.ok()) return cfg.error();
  const std::string body = cfg->ToJson();

  ConfigMap reply;
  Status sent =
      doRequest(NewImportRequest(settings.base_url), *credentials, body, reply, settings.limits);
  if (!sent.ok()) return sent;
  WriteAll(c.console().out, reply.ToJson() + "\n");
  return Status::Ok();
}

Status EnvAction(const ServiceSettings& settings, const Context& c) {
  if (c.Args().size() != 1) return WrongNumberOfArguments();
  // Credentials from a profile are used even with an empty field; the
  // service then refuses the request and says why.
  Result<apiCredentials> credentials = CredentialsOf(settings, c);
  if (!credentials.ok()) return credentials.error();
  Result<HttpRequest> request = NewEnvRequest(settings.base_url, c.Args()[0]);
  if (!request.ok()) return request.error();
  ConfigMap cfg;
  Status fetched = doRequest(*request, *credentials, "", cfg, settings.limits);
  if (!fetched.ok()) return fetched;
  return OutputMap(c.String("env-output"), cfg, c.console().out);
}

}  // namespace quelto::cli
