// ChatService's local data: private columns read and deleted for one call each, and the files
// exchanged with the companion tool (its input CSV out, its JSON Lines findings in) through the
// window's file dialogs.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "app/chat_service.h"
#include "platform/files.h"

namespace kelpwing::app {

using base::Fail;

namespace {

constexpr std::string_view kExportMessage = "Сохранить ссылки и ЛПР для grelkin";
constexpr std::string_view kImportTitle = "Результаты grelkin";
constexpr std::string_view kImportMessage = "Выберите файлы JSONL, которые записал grelkin (--out)";

// An error's text as the system gives it, starting in lower case ("no such file or directory").
std::string systemText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// The files chosen for an import, open for reading; closed with this.
struct OpenedFiles {
  std::vector<int> fds;
  OpenedFiles() = default;
  OpenedFiles(const OpenedFiles&) = delete;
  OpenedFiles& operator=(const OpenedFiles&) = delete;
  ~OpenedFiles() {
    for (int fd : fds) ::close(fd);
  }
};

}  // namespace

std::string exportFileName(std::string_view board_name) {
  if (board_name.empty()) return "grelkin.csv";
  std::string name(board_name);
  for (char& c : name) {
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 32) c = '_';
  }
  return name + " - grelkin.csv";
}

base::Result<std::vector<localstore::Cell>> ChatService::LocalCells(const std::string& board_id) {
  auto store = localstore::Store::Open();
  if (!store) return Fail(store.error());
  auto cells = (*store)->Cells(board_id);
  (*store)->Close();
  return cells;
}

base::Result<std::vector<localstore::Column>> ChatService::LocalColumns(
    const std::string& board_id) {
  auto store = localstore::Store::Open();
  if (!store) return Fail(store.error());
  auto columns = (*store)->Columns(board_id);
  (*store)->Close();
  return columns;
}

base::Status ChatService::DeleteLocalColumn(const std::string& board_id,
                                            const std::string& column_key) {
  auto store = localstore::Store::Open();
  if (!store) return Fail(store.error());
  auto st = (*store)->DeleteColumn(board_id, column_key);
  (*store)->Close();
  return st;
}

base::Result<std::string> ChatService::ExportSocialInput(
    const std::string& board_name, const std::vector<socialimport::BoardRow>& rows) {
  shell::Shell* app = app_.load();
  if (app == nullptr) return Fail(std::string(kAppNotReady));
  auto csv = socialimport::Export(rows);
  if (!csv) return Fail(csv.error());
  if (csv->count == 0) return Fail(std::string(kNoSocialLinks));

  auto path = app->SaveFileDialog(shell::DialogOptions{.title = {},
                                                       .button = "Сохранить",
                                                       .file_name = exportFileName(board_name),
                                                       .directory = {},
                                                       .filters = {{"CSV", "*.csv"}},
                                                       .can_create_folders = true,
                                                       .message = std::string(kExportMessage)});
  if (!path) return Fail(path.error());
  if (path->empty()) return std::string();

  // The file is made owner-only while still empty, so the links are never readable by others.
  auto file = platform::PathFromUTF8(*path);
  base::Status st = platform::WriteFile(file, "");
  if (st) {
    std::error_code ec;
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace, ec);
    st = platform::WriteFile(file, csv->bytes);
  }
  if (!st) return Fail(base::Wrap(st.error(), "не удалось сохранить файл: %w"));
  return *path;
}

base::Result<std::optional<socialimport::Summary>> ChatService::ImportSocialResults(
    const std::string& board_id, const std::vector<socialimport::BoardRow>& rows) {
  shell::Shell* app = app_.load();
  if (app == nullptr) return Fail(std::string(kAppNotReady));
  if (board_id.empty()) return Fail(std::string(kNoBoard));

  auto chosen = app->OpenFilesDialog(
      shell::DialogOptions{.title = std::string(kImportTitle),
                           .button = "Импортировать",
                           .file_name = {},
                           .directory = {},
                           .filters = {{"JSON Lines", "*.jsonl;*.json;*.ndjson"}},
                           .can_create_folders = true,
                           .message = std::string(kImportMessage)});
  if (!chosen) return Fail(chosen.error());
  if (chosen->empty()) return std::optional<socialimport::Summary>();

  OpenedFiles opened;
  std::vector<socialimport::Input> inputs;
  for (const std::string& path : *chosen) {
    // Only regular files: a FIFO or a device would hold the call in the kernel.
    auto fd = platform::OpenRegularFile(platform::PathFromUTF8(path));
    if (!fd) {
      if (base::Is(fd.error(), platform::kErrNotRegular)) {
        return Fail(fmt::format("не удалось открыть {}: это не обычный файл",
                                platform::PathToUTF8(platform::PathFromUTF8(path).filename())));
      }
      int err = errno;
      return Fail(fmt::format("не удалось открыть {}: open {}: {}",
                              platform::PathToUTF8(platform::PathFromUTF8(path).filename()), path,
                              systemText(err)));
    }
    opened.fds.push_back(*fd);
    inputs.push_back(socialimport::FdInput(*fd));
  }

  auto store = localstore::Store::Open();
  if (!store) return Fail(store.error());
  auto summary =
      socialimport::Import(**store, board_id, rows, inputs, std::chrono::system_clock::now());
  (*store)->Close();
  if (!summary) return Fail(summary.error());
  return std::optional<socialimport::Summary>(std::move(*summary));
}

}  // namespace kelpwing::app
