#include "api/backup_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "api/form_part.h"
#include "api/respond.h"
#include "common/log.h"
#include "common/fs.h"
#include "files/atomic_file.h"
#include "files/backup.h"

namespace qm::api {
namespace {

constexpr char kArchivePrefix[] = "quillmarsh-backup";

int restoreStatus(files::RestoreFailure kind) { return kind == files::RestoreFailure::kInvalidGzip ? 400 : 500; }

std::string restoreText(files::RestoreFailure kind) {
  switch (kind) {
    case files::RestoreFailure::kInvalidGzip: return "invalid gzip file";
    case files::RestoreFailure::kReadTar: return "failed to read tar file";
    case files::RestoreFailure::kCreateDir: return "failed to create directory";
    case files::RestoreFailure::kCreateFile: return "failed to create file";
    case files::RestoreFailure::kExtract: return "failed to extract file";
  }
  return "failed to extract file";
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

http::Response BackupHandler::CreateBackup(http::Request&) {
  const std::string workingDir = config.Snapshot()->Mihomo.WorkingDir;
  const std::string name = files::backupFileName(std::time(nullptr));
  auto archive = files::TempFile::Create(kArchivePrefix);
  if (!archive) return ErrorAnswer(500, "failed to create backup file");
  if (auto written = files::WriteBackup(workingDir, archive->fd()); !written)
    return ErrorAnswer(500, "failed to create backup: " + written.error().Text());
  auto body = ReadFile(archive->path());
  if (!body) return ErrorAnswer(500, "failed to create backup: " + body.error().Text());
  http::Response response;
  response.headers.Set("Content-Description", "File Transfer");
  response.headers.Set("Content-Transfer-Encoding", "binary");
  response.headers.Set("Content-Disposition", "attachment; filename=" + name);
  response.headers.Set("Content-Type", "application/gzip");
  response.body = std::move(*body);
  return response;
}

http::Response BackupHandler::RestoreBackup(http::Request& request) {
  auto part = FindFormFile(request, "backup");
  if (!part) return ErrorAnswer(400, "no backup file provided");
  auto upload = files::TempFile::Create(kArchivePrefix);
  if (!upload) return ErrorAnswer(500, "failed to save uploaded file");
  if (!writeAll(upload->fd(), part->data)) return ErrorAnswer(500, "failed to save uploaded file");
  UniqueFd in(::open(upload->path().c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return ErrorAnswer(500, "failed to open backup file");
  auto restored = files::RestoreBackup(in.get(), config.Snapshot()->Mihomo.WorkingDir);
  if (!restored) {
    logger::Error("Failed to restore backup: {}", restored.error().error.Text());
    return ErrorAnswer(restoreStatus(restored.error().kind), restoreText(restored.error().kind));
  }
  logger::Info("Backup restored: {} files written, {} entries skipped", restored->written, restored->skipped);
  return http::Response::Json(200, nlohmann::json{{"success", true}, {"message", "Backup restored successfully"}});
}

void RegisterBackupRoutes(http::RouteGroup group, BackupHandler& handler) {
  using http::Execution;
  group.Handle("POST", "/create", [&handler](http::Request& r) { return handler.CreateBackup(r); },
               Execution::kBlocking);
  group.Handle("POST", "/restore", [&handler](http::Request& r) { return handler.RestoreBackup(r); },
               Execution::kBlocking);
}

}  // namespace qm::api
