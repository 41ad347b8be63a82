// Records the Kelpwing server sends and receives, with their JSON forms. Decoding is lenient the
// way the server's clients expect: unknown keys are ignored, missing keys and nulls leave a field
// as it was; a value of the wrong type is a decoding error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace kelpwing::api {

using base::Json;

// A cell of a board. Status is the fill state: "pending", "running", "done", "empty", "error".
struct DatasetCell {
  Json value;  // any JSON value; null when absent
  std::string status;
};

struct DatasetColumn {
  std::string id;
  std::string key;  // e.g. an enrichment operation key
  std::string label;
  bool local_only = false;
  int64_t queued = 0;  // cells waiting to be filled; left out of the JSON when 0
};

struct DatasetRow {
  std::string id;
  std::string row_key;
  std::string label;
  std::map<std::string, DatasetCell> cells;  // by column key
};

struct Dataset {
  std::string id;
  std::string name;
  std::vector<DatasetColumn> columns;
  std::vector<DatasetRow> rows;
};

// A condition on rows, used when adding a column to a subset of them.
struct RowFilter {
  std::string column_key;
  std::string op;
  std::optional<Json> value;  // left out when absent
};

// One company to enrich.
struct Row {
  std::string inn;
  std::string site;
  std::string company_name;
};

struct UsageEstimate {
  int64_t platform_upper_bound = 0;
  // Whether enough enrichments or attempts are left; absent when the server does not say.
  std::optional<bool> can_reserve;
};

void from_json(const Json& j, DatasetCell& v);
void to_json(Json& j, const DatasetCell& v);
void from_json(const Json& j, DatasetColumn& v);
void to_json(Json& j, const DatasetColumn& v);
void from_json(const Json& j, DatasetRow& v);
void to_json(Json& j, const DatasetRow& v);
void from_json(const Json& j, Dataset& v);
void to_json(Json& j, const Dataset& v);
void from_json(const Json& j, RowFilter& v);
void to_json(Json& j, const RowFilter& v);
void from_json(const Json& j, Row& v);
void to_json(Json& j, const Row& v);
void from_json(const Json& j, UsageEstimate& v);
void to_json(Json& j, const UsageEstimate& v);

}  // namespace kelpwing::api
