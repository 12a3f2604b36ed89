// What every API handler shares: the envelope, the failure mapping, body decoding, record
// times and the one place where a target's name may stand for its id.
//
// The envelope is one JSON object: `data` on success, `error` on failure, written with keys
// in declaration order, "<", ">" and "&" escaped, and a closing line break. Record lists are
// arrays, empty when there are no records. Failures whose text contains "not found" answer
// 404 with the resource family's fixed text; any other is logged and answered 500 with the
// handler's fixed text, never with the cause.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/target_repo.h"
#include "internal/util/error.h"
#include "internal/util/json.h"
#include "internal/util/log.h"
#include "internal/util/timefmt.h"
#include "internal/web/http.h"

namespace pevrax::web::handlers {

using util::OrderedJSON;

inline constexpr const char* kTargetNotFound = "target not found";
inline constexpr const char* kSnapshotNotFound = "snapshot not found";
inline constexpr const char* kProfileNotFound = "storage profile not found";
inline constexpr const char* kAnalysisNotFound = "analysis not found";
inline constexpr const char* kQueryNotFound = "query not found";
inline constexpr const char* kRunNotFound = "ephemeral run not found";
inline constexpr const char* kInvalidJSON = "invalid JSON body";

void JSON(ResponseWriter& w, int status, const OrderedJSON& data);
// The body JSON writes for `data`, and the writing of such a body.
std::string JSONBody(const OrderedJSON& data);
void WriteJSONBody(ResponseWriter& w, int status, std::string_view body);
void JSONError(ResponseWriter& w, int status, std::string_view message);
// 204 without a body.
void NoContent(ResponseWriter& w);

// Decodes the body as one JSON object and hands it to `read` (util::ReadMember calls);
// false after answering 400 "invalid JSON body" (empty body, malformed JSON, not an object,
// a member of the wrong type).
bool DecodeBody(ResponseWriter& w, const Request& r,
                const std::function<void(const OrderedJSON&)>& read);

// The failure mapping: "not found" in the text gives 404 `notFound` (when not empty) without
// logging; anything else logs `logMsg` with "error" (and `extra`) and answers 500 `text`.
void Fail(ResponseWriter& w, const util::Logger& log, const util::Error& err,
          std::string_view notFound, std::string_view logMsg, std::string_view text,
          std::initializer_list<util::LogAttr> extra = {});

// The three answer shapes most routes share: a list of records (an array, empty when there
// are none), one record, and a delete (204). Failures go through Fail.
template <class T, class To>
void AnswerList(ResponseWriter& w, const util::Logger& log, const util::Result<std::vector<T>>& r,
                To to, std::string_view logMsg, std::string_view text) {
  if (!r) return Fail(w, log, r.error(), "", logMsg, text);
  OrderedJSON out = OrderedJSON::array();
  for (const auto& item : *r) out.push_back(to(item));
  JSON(w, 200, out);
}

template <class T, class To>
void AnswerOne(ResponseWriter& w, const util::Logger& log, const util::Result<T>& r, To to,
               std::string_view notFound, std::string_view logMsg, std::string_view text) {
  if (!r) return Fail(w, log, r.error(), notFound, logMsg, text);
  JSON(w, 200, to(*r));
}

void AnswerDelete(ResponseWriter& w, const util::Logger& log, const util::Status& st,
                  std::string_view notFound, std::string_view logMsg, std::string_view text);

// Blank after trimming white space.
bool Blank(std::string_view s);

// Record times: UTC, whole seconds, "Z".
std::string RecordTime(util::TimePoint tp);
// A byte count's human text ("1.5 MB").
std::string SizeHuman(int64_t n);

// Whether `s` is a UUID in a form a standard parser accepts: canonical, 32 hex digits,
// in braces, or after "urn:uuid:".
bool IsUUID(std::string_view s);

// A UUID passes unchanged (no lookup); anything else must be a target's exact name.
// Errors: "target %q not found: %w".
util::Result<std::string> resolveTargetID(const database::TargetRepo& targets,
                                          const std::string& value);

}  // namespace pevrax::web::handlers
