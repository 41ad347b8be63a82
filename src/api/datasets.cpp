// Boards ("datasets"), work estimates and one-company enrichment runs.
#include <fmt/format.h>

#include <algorithm>
#include <istream>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <vector>

#include "api/client.h"
#include "base/defer.h"

namespace kelpwing::api {

namespace {

// Go's %v of a JSON value: a string as itself, anything else in its JSON form.
std::string plain(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::vector<std::string> stringItems(const Json& result, const char* key) {
  std::vector<std::string> out;
  auto it = result.find(key);
  if (it == result.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

base::Result<Dataset> Client::GetDataset(const base::Context& ctx, std::string_view dataset) {
  auto c = ctx.WithTimeout(limits_.get_dataset);
  Dataset out;
  if (auto st = DoInto(c, "GET", Path({"datasets", dataset}), nullptr, out); !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Result<std::vector<Dataset>> Client::DatasetsForSession(const base::Context& ctx,
                                                              std::string_view session) {
  auto c = ctx.WithTimeout(limits_.datasets_for_session);
  std::vector<Dataset> out;
  auto path = "/datasets?session_id=" + QueryEscape(session);
  if (auto st = DoInto(c, "GET", path, nullptr, out); !st) return base::Fail(st.error());
  return out;
}

base::Result<DatasetColumn> Client::AddColumn(const base::Context& ctx, std::string_view dataset,
                                              std::string_view operation_key, const Json& params,
                                              std::string_view label,
                                              const std::vector<RowFilter>& filters) {
  auto c = ctx.WithTimeout(limits_.add_column);
  Json body = {{"operation_key", operation_key}, {"params", params}, {"label", label}};
  if (!filters.empty()) body["filters"] = filters;
  DatasetColumn out;
  auto path = Path({"datasets", dataset, "columns"});
  if (auto st = DoInto(c, "POST", path, &body, out); !st) return base::Fail(st.error());
  return out;
}

base::Status Client::DeleteColumn(const base::Context& ctx, std::string_view dataset,
                                  std::string_view column) {
  auto c = ctx.WithTimeout(limits_.delete_column);
  auto path = Path({"datasets", dataset, "columns", column});
  return Do(c, "DELETE", path, nullptr, nullptr);
}

base::Result<Json> Client::CancelJobs(const base::Context& ctx, std::string_view dataset,
                                      std::string_view column) {
  auto c = ctx.WithTimeout(limits_.cancel_jobs);
  Json body = {{"column_id", column.empty() ? Json(nullptr) : Json(column)}};
  Json out = Json::object();
  auto path = Path({"datasets", dataset, "cancel"});
  if (auto st = DoInto(c, "POST", path, &body, out); !st) return base::Fail(st.error());
  return out;
}

base::Result<UsageEstimate> Client::EstimateWork(const base::Context& ctx,
                                                 const std::vector<std::string>& operation_keys,
                                                 int64_t companies) {
  auto c = ctx.WithTimeout(limits_.estimate_work);
  Json body = {{"operation_keys", operation_keys.empty() ? Json(nullptr) : Json(operation_keys)},
               {"companies", companies}};
  UsageEstimate out;
  if (auto st = DoInto(c, "POST", "/usage/estimate", &body, out); !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Result<Json> Client::EnrichmentResult(const base::Context& ctx, std::string_view dataset) {
  auto ds = GetDataset(ctx, dataset);
  if (!ds) return base::Fail(ds.error());
  if (ds->columns.size() != 1 || ds->rows.size() != 1) {
    return base::Fail("это не отдельный результат обогащения");
  }
  DatasetCell cell;
  const auto& cells = ds->rows[0].cells;
  if (auto it = cells.find(ds->columns[0].key); it != cells.end()) cell = it->second;
  Json result = {{"dataset_id", ds->id}, {"status", cell.status}};
  if (cell.status == "empty") return result;
  if (cell.status == "pending" || cell.status == "running") {
    result["status"] = "pending";
    return result;
  }
  if (cell.status == "done") {
    if (cell.value.is_object()) {
      for (const auto& [k, v] : cell.value.items()) result[k] = v;
    } else {
      result["value"] = cell.value;
    }
    return result;
  }
  if (cell.status == "error") {
    return base::Fail(fmt::format("обогащение завершилось ошибкой; результат {}", ds->id));
  }
  return base::Fail("неизвестное состояние результата");
}

base::Result<Json> Client::runEnrichment(const base::Context& ctx, std::string_view operation_key,
                                         const Json* params, Duration wait, const Row& company) {
  auto run = ctx.WithTimeout(wait + limits_.enrichment_grace);
  auto estimate = EstimateWork(run, {std::string(operation_key)}, 1);
  if (!estimate) return base::Fail(estimate.error());
  if (estimate->can_reserve.has_value() && !*estimate->can_reserve) {
    return base::Fail("недостаточно обогащений или попыток для запуска");
  }

  Json body = {
      {"name", operation_key},
      {"source", {{"kind", "enrichment"}, {"operation", operation_key}}},
      {"rows", Json::array({company})},
      {"columns", Json::array({operation_key})},
      {"column_params",
       {{std::string(operation_key), params != nullptr ? *params : Json::object()}}},
  };
  Dataset board;
  if (auto st = DoInto(run, "POST", "/datasets", &body, board); !st) return base::Fail(st.error());
  if (board.id.empty()) return base::Fail("сервер не вернул ID результата");

  // Giving up: the server's jobs are cancelled even though the caller's context has ended.
  auto giveUp = [&]() -> base::Result<Json> {
    auto cancel_ctx = run.WithoutCancel().WithTimeout(limits_.cancel_after_give_up);
    (void)CancelJobs(cancel_ctx, board.id, "");
    return base::Fail(*run.Err());
  };

  const auto wait_end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto result = EnrichmentResult(run, board.id);
    if (run.Done()) return giveUp();
    if (!result) return result;
    if ((*result)["status"] != "pending") return result;
    auto left = wait_end - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return result;
    if (!base::SleepFor(run, std::min<Duration>(limits_.poll_interval, left))) return giveUp();
    if (std::chrono::steady_clock::now() >= wait_end) return result;
  }
}

base::Result<DecisionMakerNames> Client::DecisionMakers(const base::Context& ctx,
                                                        std::string_view inn) {
  auto result = runEnrichment(ctx, "decision_makers", nullptr, limits_.decision_makers_wait,
                              Row{.inn = std::string(inn)});
  if (!result) return base::Fail(result.error());
  if ((*result)["status"] == "pending") {
    return base::Fail(fmt::format("поиск ЛПР ещё идёт; результат {}",
                                  plain(result->value("dataset_id", Json()))));
  }
  return DecisionMakerNames{.executives = stringItems(*result, "executives"),
                            .founders = stringItems(*result, "founders")};
}

}  // namespace kelpwing::api

namespace kelpwing::api {

namespace {

// A response body as a stream buffer for the JSON parser: reads in 256 KiB pieces and stops (the
// parser sees the end) at a read error or past `limit` bytes, which it records.
class BodyStreamBuf : public std::streambuf {
 public:
  BodyStreamBuf(net::Body& body, size_t limit) : body_(body), limit_(limit), buf_(256 * 1024) {}

  std::optional<base::Error> failed;  // the body's read error
  bool over = false;                  // more than limit bytes came

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (failed || over) return traits_type::eof();
    auto n = body_.Read(buf_.data(), buf_.size());
    if (!n) {
      failed = n.error();
      return traits_type::eof();
    }
    if (*n == 0) return traits_type::eof();
    total_ += *n;
    if (total_ > limit_) {
      over = true;
      return traits_type::eof();
    }
    setg(buf_.data(), buf_.data(), buf_.data() + *n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  net::Body& body_;
  size_t limit_;
  std::vector<char> buf_;
  size_t total_ = 0;
};

}  // namespace

base::Status Client::ReadDataset(const base::Context& ctx, std::string_view dataset,
                                 const std::function<base::Status(const Dataset& head)>& head,
                                 const std::function<base::Status(DatasetRow&& row)>& row) {
  auto c = ctx.WithTimeout(limits_.read_dataset);
  const std::string path = Path({"datasets", dataset});
  auto resp = roundTrip(c, "GET", path, nullptr);
  if (!resp) return base::Fail(resp.error());
  if (resp->status >= 400) return base::Fail(answerError("GET", path, *resp));
  base::Defer close_body([&b = *resp->body] { b.Close(); });

  // The parser's callback takes each member of the board out of the tree as it ends: the rows one
  // by one (handed on at once when the columns came first, as the server sends them; kept until
  // the end otherwise), the other members into `members`, the board's head.
  struct Stop {
    base::Error err;
  };
  Json members = Json::object();
  std::string member;  // the board's member being read
  bool head_sent = false;
  std::vector<DatasetRow> waiting;
  auto sendHead = [&] {
    Dataset ds;
    members.get_to(ds);
    head_sent = true;
    if (auto st = head(ds); !st) throw Stop{st.error()};
  };
  auto takeRow = [&](Json& parsed) {
    DatasetRow r;
    parsed.get_to(r);
    parsed = nullptr;
    if (!head_sent && members.contains("columns")) sendHead();
    if (!head_sent) {
      waiting.push_back(std::move(r));
    } else if (auto st = row(std::move(r)); !st) {
      throw Stop{st.error()};
    }
  };
  auto unreadable = [&](base::Error err) {
    return base::Fail(MakeError(
        Error{.method = "GET", .path = path, .err = base::Wrap(err, "ответ не разобрался: %w")}));
  };
  using Event = Json::parse_event_t;
  auto callback = [&](int depth, Event event, Json& parsed) -> bool {
    if (depth == 1 && event == Event::key) {
      member = parsed.get<std::string>();
      return true;
    }
    bool ends_value =
        event == Event::value || event == Event::object_end || event == Event::array_end;
    if (!ends_value) return true;
    if (depth == 2 && member == "rows") {
      takeRow(parsed);
      return false;
    }
    if (depth == 1 && member != "rows") {
      members[member] = std::move(parsed);
      return false;
    }
    return true;
  };
  BodyStreamBuf buf(*resp->body, limits_.dataset_answer);
  std::istream in(&buf);
  auto readFailed = [&]() -> std::optional<base::Error> {
    if (buf.over) {
      return MakeError(Error{
          .method = "GET",
          .path = path,
          .err = base::Error(kErrAnswerTooLarge,
                             fmt::format("ответ больше {} МиБ", limits_.dataset_answer >> 20))});
    }
    if (buf.failed) return MakeError(Error{.method = "GET", .path = path, .err = *buf.failed});
    return std::nullopt;
  };
  try {
    auto rest = base::ParseJsonStream(in, callback);
    // A cut transfer shows as the end of the text: the transfer's own error says what happened.
    if (auto err = readFailed()) return base::Fail(*err);
    // A parse error, too deep a nesting, or the head's or a row's fields of the wrong type.
    if (!rest) return unreadable(rest.error());
    if (!rest->is_object()) return unreadable(base::Error("доска не JSON-объект"));
    if (!head_sent) sendHead();
    for (auto& r : waiting) {
      if (auto st = row(std::move(r)); !st) return st;
    }
    return {};
  } catch (const Stop& stop) {
    return base::Fail(stop.err);
  } catch (const std::exception& e) {
    // The head's fields of the wrong type, met after the parse.
    return unreadable(base::Error(e.what()));
  }
}

}  // namespace kelpwing::api
