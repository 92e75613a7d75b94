#include "core/jsonc/tree.hpp"

#include "core/jsonc/error.hpp"

namespace kavex::jsonc {

namespace {

class TreeParser {
public:
    TreeParser(std::string_view text, int max_depth) : text_(text), lexer_(text), max_depth_(max_depth) {}

    Result<JsoncTree> document() {
        JsoncTree tree;
        tree.leading = TRY(gap());
        TRY(value(tree.top, 1));
        tree.trailing = TRY(gap());
        if (token_.kind != TokenKind::End) return jsonc_invalid();
        return tree;
    }

private:
    std::string_view token_text(const Token& t) const { return text_.substr(t.start, t.end - t.start); }

    // Reads whitespace and comments up to the next other token, which becomes
    // the current one; returns the gap as written.
    Result<std::string> gap() {
        std::size_t start = std::string_view::npos;
        while (true) {
            Token t = TRY(lexer_.next());
            if (start == std::string_view::npos) start = t.start;
            if (!is_gap_token(t.kind)) {
                token_ = t;
                return std::string(text_.substr(start, t.start - start));
            }
        }
    }

    // Reads the value that starts with the current token.
    Status value(JsoncNode& node, int depth) {
        switch (token_.kind) {
            case TokenKind::LeftBrace: return object(node, depth);
            case TokenKind::LeftBracket: return array(node, depth);
            case TokenKind::Plus:
            case TokenKind::Minus: {
                // The sign belongs to the number that follows it directly.
                char sign = token_.kind == TokenKind::Plus ? '+' : '-';
                token_ = TRY(lexer_.next());
                if (!is_number_token(token_.kind)) return jsonc_invalid();
                TRY(scalar(node));
                node.sign = sign;
                return {};
            }
            default: return scalar(node);
        }
    }

    Status scalar(JsoncNode& node) {
        switch (token_.kind) {
            case TokenKind::Integer: node.kind = JsoncKind::Integer; break;
            case TokenKind::Float: node.kind = JsoncKind::Float; break;
            case TokenKind::Exponent: node.kind = JsoncKind::Exponent; break;
            case TokenKind::Hex: node.kind = JsoncKind::Hex; break;
            case TokenKind::Infinity: node.kind = JsoncKind::Infinity; break;
            case TokenKind::NaN: node.kind = JsoncKind::NaN; break;
            case TokenKind::Null: node.kind = JsoncKind::Null; break;
            case TokenKind::True: node.kind = JsoncKind::True; break;
            case TokenKind::False: node.kind = JsoncKind::False; break;
            case TokenKind::DoubleString: node.kind = JsoncKind::DoubleString; break;
            case TokenKind::SingleString: node.kind = JsoncKind::SingleString; break;
            default: return jsonc_invalid();  // identifiers only name members; End, punctuation
        }
        node.text = std::string(token_text(token_));
        return {};
    }

    Status object(JsoncNode& node, int depth) {
        if (depth > max_depth_) return jsonc_invalid();
        node.kind = JsoncKind::Object;
        node.after_open = TRY(gap());
        while (token_.kind != TokenKind::RightBrace) {
            if (!is_name_token(token_.kind)) return jsonc_invalid();
            JsoncMember& m = node.members.emplace_back();
            m.name = std::string(token_text(token_));
            m.before_colon = TRY(gap());
            if (token_.kind != TokenKind::Colon) return jsonc_invalid();
            m.after_colon = TRY(gap());
            TRY(value(m.value, depth + 1));
            m.after_value = TRY(gap());
            if (token_.kind != TokenKind::Comma) {
                if (token_.kind != TokenKind::RightBrace) return jsonc_invalid();
                break;
            }
            m.after_comma = TRY(gap());
        }
        return {};
    }

    Status array(JsoncNode& node, int depth) {
        if (depth > max_depth_) return jsonc_invalid();
        node.kind = JsoncKind::Array;
        node.after_open = TRY(gap());
        while (token_.kind != TokenKind::RightBracket) {
            JsoncElement& e = node.elements.emplace_back();
            TRY(value(e.value, depth + 1));
            e.after_value = TRY(gap());
            if (token_.kind != TokenKind::Comma) {
                if (token_.kind != TokenKind::RightBracket) return jsonc_invalid();
                break;
            }
            e.after_comma = TRY(gap());
        }
        return {};
    }

    std::string_view text_;
    Lexer lexer_;
    int max_depth_;
    Token token_{TokenKind::End, 0, 0};
};

}  // namespace

Result<JsoncTree> parse_jsonc_tree(std::string_view text, int max_depth) {
    TreeParser parser(text, max_depth);
    return parser.document();
}

void render_jsonc_node(const JsoncNode& node, std::string& out) {
    switch (node.kind) {
        case JsoncKind::Object:
            out.push_back('{');
            out += node.after_open;
            for (const auto& m : node.members) {
                out += m.name;
                out += m.before_colon;
                out.push_back(':');
                out += m.after_colon;
                render_jsonc_node(m.value, out);
                out += m.after_value;
                if (m.after_comma) {
                    out.push_back(',');
                    out += *m.after_comma;
                }
            }
            out.push_back('}');
            return;
        case JsoncKind::Array:
            out.push_back('[');
            out += node.after_open;
            for (const auto& e : node.elements) {
                render_jsonc_node(e.value, out);
                out += e.after_value;
                if (e.after_comma) {
                    out.push_back(',');
                    out += *e.after_comma;
                }
            }
            out.push_back(']');
            return;
        default:
            if (node.sign) out.push_back(node.sign);
            out += node.text;
            return;
    }
}

std::string render_jsonc_tree(const JsoncTree& tree) {
    std::string out;
    out.reserve(tree.leading.size() + tree.trailing.size() + 256);
    out += tree.leading;
    render_jsonc_node(tree.top, out);
    out += tree.trailing;
    return out;
}

Result<std::string> decode_jsonc_key(std::string_view name_token) {
    Lexer lexer(name_token);
    Token t = TRY(lexer.next());
    if (!is_name_token(t.kind) || t.start != 0 || t.end != name_token.size()) return jsonc_invalid();
    if (t.kind == TokenKind::SingleString || t.kind == TokenKind::DoubleString) return decode_json5_string(name_token);
    return decode_json5_identifier(name_token);
}

Result<json::Value> jsonc_node_value(const JsoncNode& node) {
    switch (node.kind) {
        case JsoncKind::Object: {
            json::Object obj;
            obj.reserve(node.members.size());
            for (const auto& m : node.members) {
                std::string key = TRY(decode_jsonc_key(m.name));
                json::Value v = TRY(jsonc_node_value(m.value));
                obj.insert_or_assign(std::move(key), std::move(v));
            }
            return json::Value(std::move(obj));
        }
        case JsoncKind::Array: {
            json::Array arr;
            arr.reserve(node.elements.size());
            for (const auto& e : node.elements) {
                json::Value v = TRY(jsonc_node_value(e.value));
                arr.push_back(std::move(v));
            }
            return json::Value(std::move(arr));
        }
        case JsoncKind::Integer: return json5_number_value(node.sign, TokenKind::Integer, node.text);
        case JsoncKind::Float: return json5_number_value(node.sign, TokenKind::Float, node.text);
        case JsoncKind::Exponent: return json5_number_value(node.sign, TokenKind::Exponent, node.text);
        case JsoncKind::Hex: return json5_number_value(node.sign, TokenKind::Hex, node.text);
        case JsoncKind::Infinity:
        case JsoncKind::NaN: return json::Value();
        case JsoncKind::Null: return json::Value();
        case JsoncKind::True: return json::Value(true);
        case JsoncKind::False: return json::Value(false);
        case JsoncKind::DoubleString:
        case JsoncKind::SingleString: return json::Value(TRY(decode_json5_string(node.text)));
    }
    return jsonc_invalid();
}

Result<json::Value> parse_json5_value(std::string_view text) {
    JsoncTree tree = TRY(parse_jsonc_tree(text));
    return jsonc_node_value(tree.top);
}

}  // namespace kavex::jsonc
