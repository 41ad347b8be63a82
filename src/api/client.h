// The client of the Kelpwing server. Every call goes through one private operation (Do) that
// fixes how a request is addressed, authenticated and made idempotent and how the answer is read
// and turned into an error.
//
// One Client is made per chat or tool session and is used from many threads at once; the token
// and the bound chat may change while requests are in flight (each request reads them once).
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "api/turns.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http.h"

namespace kelpwing::api {

using Duration = std::chrono::steady_clock::duration;

// The most of an answer the client reads; a longer answer fails with kErrAnswerTooLarge.
inline constexpr size_t kMaxAnswer = 64u << 20;  // 64 MiB
inline const base::ErrorKind kErrAnswerTooLarge{"answer over the client's limit"};
// The most of a board's answer ReadDataset reads: it parses the answer as it arrives and holds
// only the row being read, so the bound is on the transfer, not on memory (a million rows of 20
// columns is about 640 MB).
inline constexpr size_t kMaxDatasetAnswer = size_t{2} << 30;  // 2 GiB

// The failure of an exchange with the server, found in an error chain with base::As<api::Error>.
// Its Err (the transport, read or decoding failure) is also the chain's cause, so base::Is sees
// through it (a cancelled request Is base::kCanceled).
struct Error {
  std::string method;
  std::string path;  // as passed to Do, without the base URL
  int status = 0;    // 0 when no answer was read
  std::string body;  // an error answer's body, cut to 300 bytes
  std::optional<base::Error> err;

  // "<method> <path> → бэкенд недоступен: <err>" or "<method> <path> → <status>: <body>".
  std::string Text() const;
  const base::Error* Unwrap() const { return err ? &*err : nullptr; }
  // The object under "detail" of a JSON body; nothing when the body is not such JSON.
  std::optional<Json> Detail() const;
};

// An api::Error as a value in an error chain.
base::Error MakeError(Error e);

// The server's base URL: the explicit one if given, else $KELPWING_API_URL, else the build
// default, else the local development server http://127.0.0.1:8001.
std::string BaseURL(std::string_view explicit_url = "");

// Time limits of the operations, on top of the caller's context.
struct Limits {
  Duration get_dataset = std::chrono::seconds(60);
  // A board read row by row (ReadDataset): the whole transfer, and its most bytes.
  Duration read_dataset = std::chrono::minutes(15);
  size_t dataset_answer = kMaxDatasetAnswer;
  Duration datasets_for_session = std::chrono::seconds(60);
  Duration add_column = std::chrono::seconds(120);
  Duration delete_column = std::chrono::seconds(60);
  Duration cancel_jobs = std::chrono::seconds(60);
  Duration estimate_work = std::chrono::seconds(30);
  // How long DecisionMakers waits for the enrichment, how often it polls, how long a run may
  // exceed its wait, and how long cancelling the server's jobs may take after giving up.
  Duration decision_makers_wait = std::chrono::seconds(150);
  Duration poll_interval = std::chrono::seconds(1);
  Duration enrichment_grace = std::chrono::seconds(30);
  Duration cancel_after_give_up = std::chrono::seconds(5);
  // Chats and attempts.
  Duration finish_byok_attempt = std::chrono::seconds(15);
  Duration list_messages = std::chrono::seconds(60);
  Duration append_message = std::chrono::seconds(60);
};

// Executives and founders of a company, in the server's order.
struct DecisionMakerNames {
  std::vector<std::string> executives;
  std::vector<std::string> founders;
};

class Client {
 public:
  // Resolves the base URL with BaseURL and removes its trailing slashes. Makes no request.
  // Without a transport the shared default (libcurl, redirects followed) is used.
  Client(std::string_view base_url, std::string token,
         std::shared_ptr<net::Transport> transport = nullptr);
  static std::shared_ptr<Client> New(std::string_view base_url, std::string token,
                                     std::shared_ptr<net::Transport> transport = nullptr);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& BaseURL() const { return base_url_; }

  // The chat sent in "X-Kelpwing-Chat" (none when empty).
  void BindChat(std::string chat_id);
  void SetToken(std::string token);
  std::string Token() const;

  // For tests and special callers: replaces the operations' time limits.
  void SetLimits(const Limits& limits) { limits_ = limits; }
  const Limits& GetLimits() const { return limits_; }

  // One request. `body` (when given) is sent as JSON; `out` (when given) receives the decoded
  // answer of a successful, non-blank reply and is left alone otherwise.
  base::Status Do(const base::Context& ctx, std::string_view method, std::string_view path,
                  const Json* body, Json* out);

  // Do with a typed answer: decodes into `out` (left alone on a blank reply).
  template <class T>
  base::Status DoInto(const base::Context& ctx, std::string_view method, std::string_view path,
                      const Json* body, T& out);

  // Boards and enrichment.
  base::Result<Dataset> GetDataset(const base::Context& ctx, std::string_view dataset);
  // The board read row by row, for boards too large to hold as records: `head` gets the board
  // without its rows, then `row` each row in order. The answer is parsed as it arrives (within
  // Limits::dataset_answer bytes, kErrAnswerTooLarge past it): only the row being read is held,
  // never the answer's text or a tree of it (rows that come before the columns wait for them).
  // The first error a callback returns stops the read.
  base::Status ReadDataset(const base::Context& ctx, std::string_view dataset,
                           const std::function<base::Status(const Dataset& head)>& head,
                           const std::function<base::Status(DatasetRow&& row)>& row);
  base::Result<std::vector<Dataset>> DatasetsForSession(const base::Context& ctx,
                                                        std::string_view session);
  base::Result<DatasetColumn> AddColumn(const base::Context& ctx, std::string_view dataset,
                                        std::string_view operation_key, const Json& params,
                                        std::string_view label,
                                        const std::vector<RowFilter>& filters);
  base::Status DeleteColumn(const base::Context& ctx, std::string_view dataset,
                            std::string_view column);
  // Cancels the board's jobs, of one column or (column empty) of all.
  base::Result<Json> CancelJobs(const base::Context& ctx, std::string_view dataset,
                                std::string_view column);
  base::Result<UsageEstimate> EstimateWork(const base::Context& ctx,
                                           const std::vector<std::string>& operation_keys,
                                           int64_t companies);
  // The result of a one-row, one-column enrichment board: "dataset_id", "status" ("empty",
  // "pending" or "done") and, when done, the cell's value (its keys, or under "value").
  base::Result<Json> EnrichmentResult(const base::Context& ctx, std::string_view dataset);
  // The decision makers of the company with this INN, found by a server enrichment.
  base::Result<DecisionMakerNames> DecisionMakers(const base::Context& ctx, std::string_view inn);

  // Chats and turns (no Idempotency-Key on any of them; IDs are escaped as path segments).
  // StartTurn reads the turn under the answer's "turn"; the lease, checkpoint, cancel and finish
  // answer with the turn.
  base::Result<Turn> StartTurn(const base::Context& ctx, std::string_view chat,
                               const TurnStart& start);
  base::Result<std::vector<Turn>> ListTurns(const base::Context& ctx, std::string_view chat);
  base::Result<Turn> GetTurn(const base::Context& ctx, std::string_view chat,
                             std::string_view turn);
  // The chat's messages with their turn data (GET /chats/{chat}/messages).
  base::Result<std::vector<ChatMessage>> ChatHistory(const base::Context& ctx,
                                                     std::string_view chat);
  base::Result<Turn> LeaseTurn(const base::Context& ctx, std::string_view chat,
                               std::string_view turn, std::string_view owner, int64_t seconds);
  base::Result<Turn> CheckpointTurn(const base::Context& ctx, std::string_view chat,
                                    std::string_view turn, std::string_view owner, int64_t step,
                                    const std::vector<StepMessage>& messages);
  base::Result<Turn> CancelTurn(const base::Context& ctx, std::string_view chat,
                                std::string_view turn);
  // Sends "error_code" only when it is non-empty.
  base::Result<Turn> FinishTurn(const base::Context& ctx, std::string_view chat,
                                std::string_view turn, std::string_view owner,
                                std::string_view status, std::string_view error_code);

  // Model routes and usage attempts. Begin* give the answer's "attempt_id".
  base::Result<api::LLMRoute> LLMRoute(const base::Context& ctx, std::string_view chat);
  base::Result<std::string> BeginAttempt(const base::Context& ctx, std::string_view chat,
                                         const AttemptStart& start);
  base::Status FinishAttempt(const base::Context& ctx, std::string_view attempt,
                             const AttemptFinish& finish);
  base::Result<ModelCatalog> ByokModels(const base::Context& ctx, std::string_view chat,
                                        std::string_view turn);
  // Never sends "turn_id": the turn is in the path.
  base::Result<std::string> BeginByokAttempt(const base::Context& ctx, std::string_view chat,
                                             std::string_view turn, const AttemptStart& start);
  // Limited to 15 seconds on top of the caller's context.
  base::Status FinishByokAttempt(const base::Context& ctx, std::string_view chat,
                                 std::string_view turn, std::string_view attempt,
                                 const AttemptFinish& finish);

  // The chat's messages as plain role and content, and adding one (60 seconds each).
  base::Result<std::vector<Message>> ListMessages(const base::Context& ctx, std::string_view chat);
  base::Status AppendMessage(const base::Context& ctx, std::string_view chat, std::string_view role,
                             std::string_view content);

 private:
  base::Result<Json> runEnrichment(const base::Context& ctx, std::string_view operation_key,
                                   const Json* params, Duration wait, const Row& company);
  base::Result<std::string> send(const base::Context& ctx, std::string_view method,
                                 std::string_view path, const Json* body, bool want_answer);
  // The request sent and the response's head received; errors carry the method and path.
  base::Result<net::Response> roundTrip(const base::Context& ctx, std::string_view method,
                                        std::string_view path, const Json* body);
  // The error of a response of status 400 or more (its body read and cut short).
  base::Error answerError(std::string_view method, std::string_view path, net::Response& resp);

  std::string base_url_;
  std::shared_ptr<net::Transport> http_;
  Limits limits_;
  mutable std::shared_mutex mu_;
  std::string token_;    // guarded by mu_
  std::string chat_id_;  // guarded by mu_
};

using net::QueryEscape;

// A request path from its segments: "/" before each, each escaped as one segment
// (net::PathEscape), so an id from a caller can never reach another endpoint. Every path with
// an id in it is built here.
std::string Path(std::initializer_list<std::string_view> segments);

// Whether a POST to this path creates something and so carries an "Idempotency-Key".
bool NeedsIdempotencyKey(std::string_view method, std::string_view path);

template <class T>
base::Status Client::DoInto(const base::Context& ctx, std::string_view method,
                            std::string_view path, const Json* body, T& out) {
  auto text = send(ctx, method, path, body, true);
  if (!text) return base::Fail(text.error());
  if (text->empty()) return {};
  auto undecoded = [&](base::Error why) {
    return base::Fail(MakeError(Error{.method = std::string(method),
                                      .path = std::string(path),
                                      .err = base::Wrap(why, "ответ не разобрался: %w")}));
  };
  auto parsed = base::ParseJson(*text);
  if (!parsed) return undecoded(parsed.error());
  try {
    T decoded = out;
    parsed->get_to(decoded);
    out = std::move(decoded);
    return {};
  } catch (const std::exception& e) {
    return undecoded(base::Error(e.what()));
  }
}

}  // namespace kelpwing::api
