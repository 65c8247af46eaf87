#include "api/backup_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "api/form_part.h"
#include "api/respond.h"
#include "common/fs.h"
#include "common/log.h"
#include "files/atomic_file.h"
#include "files/backup.h"
#include "http/multipart.h"
#include "http/static_files.h"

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

}  // namespace

http::Response BackupHandler::CreateBackup(http::Request& request) {
  const std::string workingDir = config.Snapshot()->Mihomo.WorkingDir;
  const std::string name = files::backupFileName(std::time(nullptr));
  auto archive = files::TempFile::Create(kArchivePrefix);
  if (!archive) return ErrorAnswer(500, "failed to create backup file");
  if (auto written = files::WriteBackup(workingDir, archive->fd()); !written)
    return ErrorAnswer(500, "failed to create backup: " + written.error().Text());
  // The open archive is streamed; its name may go when this returns.
  auto served = http::ServeFile(request, archive->path(), "application/gzip");
  if (!served) return ErrorAnswer(500, "failed to create backup: " + served.error().Text());
  http::Response response = std::move(*served);
  response.headers.Set("Content-Description", "File Transfer");
  response.headers.Set("Content-Transfer-Encoding", "binary");
  response.headers.Set("Content-Disposition", "attachment; filename=" + name);
  response.headers.Set("Content-Type", "application/gzip");
  return response;
}

http::Response BackupHandler::RestoreBackup(http::Request& request) {
  // The body was streamed: the archive already sits in a temporary file.
  if (request.bodyError && request.bodyError->Errno() != 0) {
    logger::Error("Failed to save uploaded backup: {}", request.bodyError->Text());
    return ErrorAnswer(500, "failed to save uploaded file");
  }
  auto* form = request.BodyAs<http::MultipartReader>();
  http::MultipartReader::FilePart* part = form && !request.bodyError ? form->File("backup") : nullptr;
  if (!part || !part->file) return ErrorAnswer(400, "no backup file provided");
  UniqueFd in(::open(part->file->path().c_str(), O_RDONLY | O_CLOEXEC));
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
               StreamedForm());
}

}  // namespace qm::api
