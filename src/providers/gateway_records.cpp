#include "providers/gateway_records.hpp"

namespace kavex::providers {

json::Expected<SaveGateway> read_save_gateway(const json::Value& v) { return json::from_value<SaveGateway>(v); }

}  // namespace kavex::providers
