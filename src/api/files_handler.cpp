#include "api/files_handler.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <expected>
#include <optional>

#include "api/form_part.h"
#include "api/respond.h"
#include "common/fs.h"
#include "common/json_fields.h"
#include "common/log.h"
#include "files/atomic_file.h"
#include "files/core_files.h"
#include "http/multipart.h"
#include "http/static_files.h"

namespace qm::api {
namespace {

using nlohmann::json;

constexpr char kRunning[] = "running";
constexpr char kDirParam[] = "dir";
constexpr char kFilenameParam[] = "filename";

struct RouteFolder {
  std::string_view segment;
  std::string_view dir;
};
constexpr RouteFolder kRouteFolders[] = {
    {"/configs", files::kConfigsDir},
    {"/proxy-providers", files::kProxyProvidersDir},
    {"/rule-providers", files::kRuleProvidersDir},
};

// The listed keys of a JSON object body, each required to be a non-empty
// string; on failure the text that the client is shown.
std::expected<std::vector<std::string>, std::string> requiredStrings(const std::string& body,
                                                                     std::initializer_list<const char*> keys) {
  if (!JsonDepthWithin(body)) return std::unexpected("invalid JSON body");
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::unexpected(body.empty() ? "request body is empty" : "invalid JSON body");
  if (!value.is_object()) return std::unexpected("request body must be a JSON object");
  std::vector<std::string> out;
  for (const char* key : keys) {
    auto it = value.find(key);
    if (it != value.end() && !it->is_string() && !it->is_null())
      return std::unexpected(std::string("\"") + key + "\" must be a string");
    if (it == value.end() || it->is_null() || it->get_ref<const std::string&>().empty())
      return std::unexpected(std::string("\"") + key + "\" is required");
    out.push_back(it->get<std::string>());
  }
  return out;
}

std::optional<http::Response> checkDir(const std::string& dir) {
  if (!files::validateDir(dir)) return ErrorAnswer(400, "invalid directory");
  return std::nullopt;
}

std::optional<http::Response> checkName(const std::string& name) {
  if (!files::isValidName(name)) return ErrorAnswer(400, "invalid filename");
  if (!files::hasYamlExtension(name)) return ErrorAnswer(400, "only yaml files are allowed");
  return std::nullopt;
}

std::string folderPath(const config::Config& config, std::string_view dir) {
  return files::joinPath({config.Mihomo.WorkingDir, dir});
}

// The file's joined path, or the answer when it leaves its folder.
std::expected<std::string, http::Response> containedPath(const config::Config& config, std::string_view dir,
                                                         std::string_view name) {
  const std::string folder = folderPath(config, dir);
  std::string path = files::joinPath({config.Mihomo.WorkingDir, dir, name});
  if (!files::isPathSafe(path, folder)) return std::unexpected(ErrorAnswer(400, "invalid filename"));
  return path;
}

// A YAML name, or the refused text of a write to one ("config.yaml.rejected"),
// which the owner reads, downloads and deletes as any file.
std::optional<http::Response> checkReadableName(std::string_view name) {
  if (name.ends_with(core::kRejectedSuffix)) name.remove_suffix(core::kRejectedSuffix.size());
  return checkName(std::string(name));
}

// The three checks that reading, downloading and deleting a file start with.
std::expected<std::string, http::Response> checkedFile(const config::Config& config, const http::Request& request) {
  const std::string dir = request.Param(kDirParam);
  const std::string name = request.Param(kFilenameParam);
  if (auto bad = checkDir(dir)) return std::unexpected(std::move(*bad));
  if (auto bad = checkReadableName(name)) return std::unexpected(std::move(*bad));
  return containedPath(config, dir, name);
}

http::Response systemFailure(const Error& error) { return ErrorAnswer(500, error.Text()); }

// A link, pipe or device where a file was asked for is never followed.
http::Response fileFailure(const Error& error) {
  if (error.Code() == ErrorCode::kInvalidInput) return ErrorAnswer(400, "not a regular file");
  return systemFailure(error);
}

// The same where a missing file has its own answer.
http::Response missingOrFileFailure(const Error& error) {
  if (error.Code() == ErrorCode::kNotFound) return ErrorAnswer(404, "file does not exist");
  return fileFailure(error);
}

// The refused text of a write, kept for the owner to mend; it may hold the
// core's secret, so only root reads it.
constexpr mode_t kRejectedFileMode = 0600;

// Has the core test content before it replaces the active file at path: the
// answer when the core refuses it, after keeping it beside the file as
// <name>.rejected. The candidate lies beside the file, so the core reads it
// as it would the file itself, and goes when the test is done.
std::optional<http::Response> refusedByCore(core::MihomoService& service, const std::string& path,
                                            const std::string& content) {
  auto candidate = files::AtomicFile::Create(path);
  if (!candidate) return systemFailure(candidate.error());
  if (auto written = candidate->Write(content); !written) return systemFailure(written.error());
  auto tested = service.TestConfig(candidate->tempPath());
  if (tested) return std::nullopt;
  const std::string rejected = path + std::string(core::kRejectedSuffix);
  if (auto kept = WriteFileAtomic(rejected, content, kRejectedFileMode, ExistingMode::kReplace); !kept)
    logger::Warn("Failed to keep the refused configuration: {}", kept.error().Text());
  return QueryFailure(400, tested.error().Text());
}

}  // namespace

http::Response MihomoFilesHandler::GetFiles(http::Request& request) {
  const std::string dir = request.Param(kDirParam);
  if (auto bad = checkDir(dir)) return std::move(*bad);
  auto names = files::ListFiles(folderPath(*appConfig.Snapshot(), dir));
  if (!names) return systemFailure(names.error());
  // An empty folder lists as null, not as an empty array.
  return http::Response::Json(200, names->empty() ? json(nullptr) : json(*names));
}

http::Response MihomoFilesHandler::GetFileContent(http::Request& request) {
  auto path = checkedFile(*appConfig.Snapshot(), request);
  if (!path) return std::move(path.error());
  auto content = files::ReadContent(appConfig.Snapshot()->Mihomo.WorkingDir, *path);
  if (!content) return fileFailure(content.error());
  return http::Response::Json(200, json{{"content", std::move(*content)}});
}

http::Response MihomoFilesHandler::CreateFile(http::Request& request) {
  const auto config = appConfig.Snapshot();
  const std::string dir = request.Param(kDirParam);
  if (auto bad = checkDir(dir)) return std::move(*bad);
  auto body = requiredStrings(request.body, {"filename", "content"});
  if (!body) return ErrorAnswer(400, body.error());
  const std::string& name = (*body)[0];
  if (auto bad = checkName(name)) return std::move(*bad);
  auto path = containedPath(*config, dir, name);
  if (!path) return std::move(path.error());
  if (files::LookUp(*path) == files::Presence::kPresent) return ErrorAnswer(400, "file already exists");
  auto created = files::CreateFile(*path, (*body)[1]);
  if (!created) return systemFailure(created.error());
  // Made by another request since the look-up.
  if (!*created) return ErrorAnswer(400, "file already exists");
  return MessageAnswer(201, "File created successfully");
}

http::Response MihomoFilesHandler::UpdateFile(http::Request& request) {
  const auto config = appConfig.Snapshot();
  const std::string dir = request.Param(kDirParam);
  if (auto bad = checkDir(dir)) return std::move(*bad);
  if (auto bad = checkName(request.Param(kFilenameParam))) return std::move(*bad);
  auto body = requiredStrings(request.body, {"content"});
  if (!body) return ErrorAnswer(400, body.error());
  auto path = containedPath(*config, dir, request.Param(kFilenameParam));
  if (!path) return std::move(path.error());
  if (files::LookUp(*path) == files::Presence::kMissing) return ErrorAnswer(404, "file does not exist");
  const bool active = files::isActiveConfig(dir, *path, config->Mihomo.ConfigPath);
  const bool restart = active && config->Mihomo.AutoRestart && mihomoService.GetStatus() == kRunning;
  // A write that restarts the core must not take it down: the old file stays
  // until the core has accepted the new text.
  if (restart) {
    if (auto refused = refusedByCore(mihomoService, *path, (*body)[0])) return std::move(*refused);
  }
  if (auto written = files::ReplaceContent(config->Mihomo.WorkingDir, *path, (*body)[0]); !written)
    return fileFailure(written.error());

  if (restart) {
    if (auto restarted = gate.Restart(core::MihomoService::ConfigTest::kDone); !restarted)
      return ErrorAnswer(500, "file updated but failed to restart mihomo: " + restarted.error().Text());
    return MessageAnswer(200, "File updated and mihomo restarted successfully");
  }
  return MessageAnswer(200, "File updated successfully");
}

http::Response MihomoFilesHandler::DeleteFile(http::Request& request) {
  const auto config = appConfig.Snapshot();
  auto path = checkedFile(*config, request);
  if (!path) return std::move(path.error());
  if (files::LookUp(*path) == files::Presence::kMissing) return ErrorAnswer(404, "file does not exist");
  if (files::isActiveConfig(request.Param(kDirParam), *path, config->Mihomo.ConfigPath))
    return ErrorAnswer(400, "cannot delete active config file");
  // Of parallel deletes of one file, the ones that come second find none.
  if (auto removed = files::RemoveFile(*path); !removed) return missingOrFileFailure(removed.error());
  return MessageAnswer(200, "File deleted successfully");
}

http::Response MihomoFilesHandler::RenameFile(http::Request& request) {
  const auto config = appConfig.Snapshot();
  const std::string dir = request.Param(kDirParam);
  if (auto bad = checkDir(dir)) return std::move(*bad);
  if (auto bad = checkName(request.Param(kFilenameParam))) return std::move(*bad);
  auto body = requiredStrings(request.body, {"new_filename"});
  if (!body) return ErrorAnswer(400, body.error());
  if (auto bad = checkName((*body)[0])) return std::move(*bad);
  auto from = containedPath(*config, dir, request.Param(kFilenameParam));
  if (!from) return std::move(from.error());
  auto to = containedPath(*config, dir, (*body)[0]);
  if (!to) return std::move(to.error());
  if (files::LookUp(*from) == files::Presence::kMissing) return ErrorAnswer(404, "source file does not exist");
  if (files::LookUp(*to) == files::Presence::kPresent) return ErrorAnswer(400, "destination file already exists");
  auto renamed = files::RenameNoReplace(*from, *to);
  if (!renamed) return systemFailure(renamed.error());
  if (!*renamed) return ErrorAnswer(400, "destination file already exists");
  if (files::isActiveConfig(dir, *from, config->Mihomo.ConfigPath)) {
    // The record follows the file even when the save fails: the old name no
    // longer exists, and a later save writes the new one.
    appConfig.Modify([&](config::Config& c) { c.Mihomo.ConfigPath = *to; });
    if (auto saved = appConfig.Update([](config::Config&) {}); !saved)
      return ErrorAnswer(500, "file renamed but failed to update app config: " + saved.error().Text());
  }
  return MessageAnswer(200, "File renamed successfully");
}

http::Response MihomoFilesHandler::GetActiveConfigPath(http::Request&) {
  return QuerySuccess(json{{"active_config", files::baseName(appConfig.Snapshot()->Mihomo.ConfigPath)}});
}

http::Response MihomoFilesHandler::SetActiveConfigPath(http::Request& request) {
  const auto config = appConfig.Snapshot();
  auto body = requiredStrings(request.body, {"filename"});
  if (!body) return ErrorAnswer(400, body.error());
  if (auto bad = checkName((*body)[0])) return std::move(*bad);
  auto path = containedPath(*config, files::kConfigsDir, (*body)[0]);
  if (!path) return std::move(path.error());
  if (files::LookUp(*path) == files::Presence::kMissing) return ErrorAnswer(404, "file does not exist");
  // A file the core refuses never becomes the active one.
  if (auto tested = mihomoService.TestConfig(*path); !tested) return QueryFailure(400, tested.error().Text());
  appConfig.Modify([&](config::Config& c) { c.Mihomo.ConfigPath = *path; });
  if (auto saved = appConfig.Update([](config::Config&) {}); !saved)
    return ErrorAnswer(500, "failed to update app config: " + saved.error().Text());
  if (config->Mihomo.AutoRestart && mihomoService.GetStatus() == kRunning) {
    if (auto restarted = gate.Restart(core::MihomoService::ConfigTest::kDone); !restarted)
      return ErrorAnswer(500, "config updated but failed to restart mihomo: " + restarted.error().Text());
    return MessageAnswer(200, "Active config updated and mihomo restarted successfully");
  }
  return MessageAnswer(200, "Active config updated successfully");
}

http::Response MihomoFilesHandler::DownloadFile(http::Request& request) {
  const auto config = appConfig.Snapshot();
  auto path = checkedFile(*config, request);
  if (!path) return std::move(path.error());
  auto fd = files::OpenRegular(config->Mihomo.WorkingDir, *path, O_RDONLY);
  if (!fd) return missingOrFileFailure(fd.error());
  // Streamed from the file, with its conditional and range answers.
  auto served = http::ServeFile(request, std::move(*fd), *path, "application/octet-stream");
  if (!served) return systemFailure(served.error());
  http::Response response = std::move(*served);
  response.headers.Set("Content-Description", "File Transfer");
  response.headers.Set("Content-Disposition", http::AttachmentDisposition(request.Param(kFilenameParam)));
  response.headers.Set("Content-Type", "application/octet-stream");
  response.headers.Set("Content-Transfer-Encoding", "binary");
  response.headers.Set("Cache-Control", "no-cache");
  return response;
}

http::Response MihomoFilesHandler::UploadFile(http::Request& request) {
  const std::string dir = request.Param(kDirParam);
  if (auto bad = checkDir(dir)) return std::move(*bad);
  // The body was streamed: the file part already sits in a temporary file.
  if (request.bodyError) {
    if (auto refused = UploadRefused(*request.bodyError)) return std::move(*refused);
    if (request.bodyError->Errno() != 0) return ErrorAnswer(500, "failed to save file: " + request.bodyError->Text());
    return ErrorAnswer(400, "no file uploaded: " + request.bodyError->Text());
  }
  auto* form = request.BodyAs<http::MultipartReader>();
  http::MultipartReader::FilePart* part = form ? form->File("file") : nullptr;
  if (!part || !part->file) return ErrorAnswer(400, "no file uploaded: the form has no file part named \"file\"");
  const std::string name = files::baseName(part->fileName);
  if (auto bad = checkName(name)) return std::move(*bad);
  auto path = containedPath(*appConfig.Snapshot(), dir, name);
  if (!path) return std::move(path.error());
  if (files::LookUp(*path) == files::Presence::kPresent) return ErrorAnswer(400, "file already exists");
  // A rename of the whole file into place: a failed upload leaves nothing
  // behind, and of uploads racing for one name only the first lands.
  if (auto committed = part->file->CommitTo(*path, false); !committed) {
    if (committed.error().Code() == ErrorCode::kConflict) return ErrorAnswer(400, "file already exists");
    return ErrorAnswer(500, "failed to save file: " + committed.error().Text());
  }
  if (::chmod(path->c_str(), files::kUploadedFileMode & ~files::processUmask()) != 0)
    return ErrorAnswer(500, "failed to save file: " + ErrnoError("chmod " + *path, errno).Text());
  return http::Response::Json(200, json{{"message", "File uploaded successfully"}, {"filename", name}});
}

void RegisterFilesRoutes(http::RouteGroup group, MihomoFilesHandler& handler) {
  using http::Execution;
  using Operation = http::Response (MihomoFilesHandler::*)(http::Request&);
  // Each folder's routes add its name as the "dir" parameter.
  auto inFolder = [&handler](std::string_view dir, Operation op) {
    return [&handler, op, dir = std::string(dir)](http::Request& request) {
      request.params[kDirParam] = dir;
      return (handler.*op)(request);
    };
  };
  for (const auto& [segment, dir] : kRouteFolders) {
    const std::string base(segment);
    group.Handle("GET", base, inFolder(dir, &MihomoFilesHandler::GetFiles), Execution::kBlocking);
    group.Handle("GET", base + "/:filename", inFolder(dir, &MihomoFilesHandler::GetFileContent), Execution::kBlocking);
    group.Handle("GET", base + "/:filename/download", inFolder(dir, &MihomoFilesHandler::DownloadFile),
                 Execution::kBlocking);
    group.Handle("POST", base, inFolder(dir, &MihomoFilesHandler::CreateFile), Execution::kBlocking);
    group.Handle("POST", base + "/upload", inFolder(dir, &MihomoFilesHandler::UploadFile),
                 StreamedForm(handler.appConfig, UploadKind::kFile));
    group.Handle("PUT", base + "/:filename", inFolder(dir, &MihomoFilesHandler::UpdateFile), Execution::kBlocking);
    group.Handle("PUT", base + "/:filename/rename", inFolder(dir, &MihomoFilesHandler::RenameFile),
                 Execution::kBlocking);
    group.Handle("DELETE", base + "/:filename", inFolder(dir, &MihomoFilesHandler::DeleteFile), Execution::kBlocking);
    if (dir == files::kConfigsDir) {
      auto bind = [&handler](Operation op) {
        return [&handler, op](http::Request& request) { return (handler.*op)(request); };
      };
      group.Handle("GET", "/active-config", bind(&MihomoFilesHandler::GetActiveConfigPath), Execution::kBlocking);
      group.Handle("PUT", "/active-config", bind(&MihomoFilesHandler::SetActiveConfigPath), Execution::kBlocking);
    }
  }
}

}  // namespace qm::api
