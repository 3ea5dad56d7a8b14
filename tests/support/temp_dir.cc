/*
 * Creates a uniquely named directory under the system temporary directory, writes files into it
 * (making parent directories as needed) and removes the whole tree on destruction.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quelto::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quelto-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so pattern becomes the created path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::WriteFile(const std::string& name, const std::string& content) const {
  std::filesystem::path file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << content;
  return file.string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that fails to open yields an empty range and so an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace quelto::testing
