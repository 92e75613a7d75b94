/*
 * Turns the JSON argument of each agent command into its typed request. The readers add no checks
 * of their own: the record's json_record decides what is accepted, and a refused value returns as
 * an error.
 */
#include "agents/agent_requests.hpp"

namespace kavex::agents {

json::Expected<ConfigRequest> read_config_request(const json::Value& v) {
    return json::from_value<ConfigRequest>(v);
}

json::Expected<ConfigRunRequest> read_config_run_request(const json::Value& v) {
    return json::from_value<ConfigRunRequest>(v);
}

json::Expected<ConfigureRequest> read_configure_request(const json::Value& v) {
    return json::from_value<ConfigureRequest>(v);
}

json::Expected<ConnectRequest> read_connect_request(const json::Value& v) {
    return json::from_value<ConnectRequest>(v);
}

}  // namespace kavex::agents
