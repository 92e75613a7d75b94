#include "lines/line_records.hpp"

namespace kavex::lines {

json::Expected<StartLineProbeRequest> read_start_line_probe_request(const json::Value& v) {
    return json::from_value<StartLineProbeRequest>(v);
}

json::Expected<LineProbeCapability> read_line_probe_capability(std::string_view body) {
    return json::parse_text<LineProbeCapability>(body);
}

}  // namespace kavex::lines
