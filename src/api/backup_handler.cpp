/*
 * HTTP handlers that download and upload a gzip archive of the core's working directory.
 * archiveOptions builds what both operations share: the server's own files, expressed relative to
 * the working directory, that archives leave alone, the restore size limit, and the stop token.
 * Creating writes the archive into a temporary file and streams it. Restoring reads the
 * already-saved upload, lets files::RestoreBackup stage it and check any core configuration in it,
 * and maps each kind of failure to an HTTP status through restoreAnswer.
 */
#include "api/backup_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <filesystem>
#include <optional>

#include "api/auth_service.h"
#include "api/form_part.h"
#include "api/respond.h"
#include "common/fs.h"
#include "common/log.h"
#include "core/config_guard.h"
#include "core/pid_file.h"
#include "files/core_files.h"
#include "files/atomic_file.h"
#include "files/backup.h"
#include "http/multipart.h"
#include "http/static_files.h"
#include "subscriptions/subscription_state.h"

namespace qm::api {
namespace {


// The answer of a failed restore. The ones the client can act on carry the
// reason; the others keep it for the log.
http::Response restoreAnswer(const files::RestoreError& failure) {
  using files::RestoreFailure;
  // Only kRefused and kCheck carry the reason to the client; the others give a fixed text, and the
  // caller logs the full error.
  switch (failure.kind) {
    case RestoreFailure::kInvalidGzip: return ErrorAnswer(400, "invalid gzip file");
    case RestoreFailure::kReadTar: return ErrorAnswer(500, "failed to read tar file");
    case RestoreFailure::kCreateDir: return ErrorAnswer(500, "failed to create directory");
    case RestoreFailure::kCreateFile: return ErrorAnswer(500, "failed to create file");
    case RestoreFailure::kExtract: return ErrorAnswer(500, "failed to extract file");
    case RestoreFailure::kRefused: return ErrorAnswer(400, "archive refused: " + failure.error.Text());
    case RestoreFailure::kNoSpace: return ErrorAnswer(507, "not enough free space");
    case RestoreFailure::kBusy: return ErrorAnswer(409, "another restore is running");
    case RestoreFailure::kCancelled: return ErrorAnswer(503, "server is shutting down");
    case RestoreFailure::kCheck: return ErrorAnswer(400, "restored configuration refused: " + failure.error.Text());
  }
  // Reached for any kind value not listed in the switch.
  return ErrorAnswer(500, "failed to extract file");
}

// path relative to the working directory, when it lies below it.
std::optional<std::string> below(const std::string& workingDir, const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  const std::string root = files::cleanPath(std::filesystem::absolute(workingDir, ec).string());
  const std::string full = files::cleanPath(std::filesystem::absolute(path, ec).string());
  // Requiring root plus "/" keeps a sibling such as /data/work2 from matching /data/work, and
  // makes the working directory itself give no result.
  if (ec || !full.starts_with(root + "/")) return std::nullopt;
  // Example: working directory /data/work and path /data/work/config.yaml give "config.yaml".
  return full.substr(root.size() + 1);
}

// What the archives leave alone, limits as the settings give them.
files::ArchiveOptions archiveOptions(const config::ConfigStore& store, std::stop_token stop) {
  const auto config = store.Snapshot();
  const std::string& workingDir = config->Mihomo.WorkingDir;
  const std::string pidFile = core::pidFilePath(workingDir);
  const std::string configFolder = std::filesystem::path(store.Path()).parent_path().string();
  files::ArchiveOptions options;
  for (const std::string& path :
       {store.Path(), files::joinPath({configFolder, AuthService::kSetupCodeFile}),
        subscriptions::StatePathFor(store.Path()), pidFile, core::identityPath(pidFile),
        core::routingRecordPath(pidFile), core::ConfigGuard::LastGoodPath(workingDir)}) {
    // Files outside the working directory cannot appear in its archive, so only those below it are
    // listed.
    if (auto relative = below(workingDir, path)) options.ownFiles.insert(*relative);
  }
  // Megabytes to bytes; the cast comes before the shift so large limits do not overflow. For
  // example, 100 gives 104857600.
  options.totalLimit = static_cast<uint64_t>(config::EffectiveFiles(config->Files).RestoreLimitMB) << 20;
  options.stop = std::move(stop);
  return options;
}

}  // namespace

http::Response BackupHandler::CreateBackup(http::Request& request) {
  const std::string workingDir = config.Snapshot()->Mihomo.WorkingDir;
  const std::string name = files::backupFileName(std::time(nullptr));
  // The process ID in the name keeps temporary files from separate server processes apart.
  auto archive = files::TempFile::Create(std::string(kBackupTempPrefix) + std::to_string(::getpid()));
  if (!archive) return ErrorAnswer(500, "failed to create backup file");
  if (auto written = files::WriteBackup(workingDir, archive->fd(), archiveOptions(config, stop)); !written) {
    // kClosed is reported when the stop token ended the write, so it is answered as a shutdown
    // rather than a failure.
    if (written.error().Code() == ErrorCode::kClosed) return ErrorAnswer(503, "server is shutting down");
    return ErrorAnswer(500, "failed to create backup: " + written.error().Text());
  }
  // The open archive is streamed; its name may go when this returns.
  auto served = http::ServeFile(request, archive->path(), "application/gzip");
  if (!served) return ErrorAnswer(500, "failed to create backup: " + served.error().Text());
  http::Response response = std::move(*served);
  response.headers.Set("Content-Description", "File Transfer");
  response.headers.Set("Content-Transfer-Encoding", "binary");
  response.headers.Set("Content-Disposition", "attachment; filename=" + name);
  // Set after ServeFile so this value replaces whatever type it chose.
  response.headers.Set("Content-Type", "application/gzip");
  return response;
}

http::Response BackupHandler::RestoreBackup(http::Request& request) {
  // The body was streamed: the archive already sits in a temporary file.
  if (request.bodyError) {
    // Errors that UploadRefused recognizes get its answer first; the rest fall through to the
    // errno check.
    if (auto refused = UploadRefused(*request.bodyError)) return std::move(*refused);
  }
  if (request.bodyError && request.bodyError->Errno() != 0) {
    logger::Error("Failed to save uploaded backup: {}", request.bodyError->Text());
    return ErrorAnswer(500, "failed to save uploaded file");
  }
  auto* form = request.BodyAs<http::MultipartReader>();
  // A body error with no errno still stops here, since no part is read and the request gets a 400.
  http::MultipartReader::FilePart* part = form && !request.bodyError ? form->File("backup") : nullptr;
  if (!part || !part->file) return ErrorAnswer(400, "no backup file provided");
  UniqueFd in(::open(part->file->path().c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return ErrorAnswer(500, "failed to open backup file");
  // The snapshot is held for the whole call, so workingDir and the settings the lambda reads stay
  // valid while the restore runs.
  const auto settings = config.Snapshot();
  const std::string& workingDir = settings->Mihomo.WorkingDir;
  // The core's configuration, when the archive brings one, passes the core's
  // own test where it is staged, before anything goes in.
  auto testConfig = [&](const std::string& stagedRoot) -> Result<> {
    auto relative = below(workingDir, settings->Mihomo.ConfigPath);
    // With the core configuration outside the working directory, or absent from the archive, there
    // is nothing to test and the check passes.
    if (!relative) return {};
    const std::string staged = stagedRoot + "/" + *relative;
    if (files::LookUp(staged) != files::Presence::kPresent) return {};
    return mihomoService.TestConfig(staged);
  };
  auto restored = files::RestoreBackup(in.get(), workingDir, archiveOptions(config, stop), testConfig);
  if (!restored) {
    logger::Error("Failed to restore backup: {}", restored.error().error.Text());
    return restoreAnswer(restored.error());
  }
  logger::Info("Backup restored: {} files written, {} entries skipped", restored->written, restored->skipped);
  return http::Response::Json(200, nlohmann::json{{"success", true}, {"message", "Backup restored successfully"}});
}

void RegisterBackupRoutes(http::RouteGroup group, BackupHandler& handler) {
  using http::Execution;
  // The handler is captured by reference, so it must outlive the routes.
  group.Handle("POST", "/create", [&handler](http::Request& r) { return handler.CreateBackup(r); },
               Execution::kBlocking);
  // StreamedForm saves the multipart body to a temporary file before the handler runs, which is
  // what RestoreBackup relies on.
  group.Handle("POST", "/restore", [&handler](http::Request& r) { return handler.RestoreBackup(r); },
               StreamedForm(handler.config, UploadKind::kArchive));
}

}  // namespace qm::api
