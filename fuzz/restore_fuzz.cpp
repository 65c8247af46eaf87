// libFuzzer target for the archive reader of the restore: any bytes as an
// uploaded archive, extracted into a scratch folder that is emptied after
// each input. Nothing may crash, hang or be written outside the folder.
//
//   cmake -S . -B build-fuzz -G Ninja -DQM_FUZZ=ON
//   cmake --build build-fuzz --target restore_fuzz
//   build-fuzz/fuzz/restore_fuzz -max_total_time=300 fuzz/corpus/restore

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "common/fs.h"
#include "files/backup.h"

namespace {

const std::filesystem::path& scratch() {
  static const std::filesystem::path root = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillmarsh-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm::UniqueFd in(::memfd_create("archive", MFD_CLOEXEC));
  if (!in.valid()) std::abort();
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(in.get(), data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  const std::filesystem::path work = scratch() / "work";
  std::filesystem::create_directories(work);
  (void)qm::files::RestoreBackup(in.get(), work.string());
  // Whatever was written stays below the scratch folder's "work".
  for (const auto& entry : std::filesystem::directory_iterator(scratch()))
    if (entry.path() != work) std::abort();
  std::filesystem::remove_all(work);
  return 0;
}
