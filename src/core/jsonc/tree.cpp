/*
 * Reads JSONC text by recursive descent, either into a tree that keeps every gap and spelling or
 * straight into a JSON value, and writes a tree back as text. The parser pulls tokens from a Lexer
 * and holds one current token: value() starts on the first token of a value and leaves its last
 * token current, and gap() then moves on and returns the whitespace and comments it crossed.
 * Rendering joins the stored pieces in the order they were read, so an unchanged tree gives back
 * the bytes of its text. The first refusal ends the whole reading.
 */
#include "core/jsonc/tree.hpp"

#include <deque>
#include <iterator>
#include <type_traits>
#include <utility>

#include "core/jsonc/error.hpp"

namespace kavex::jsonc {

namespace {

// One grammar for both readings of a text: Node = JsoncNode builds the
// round-trip tree, Node = json::Value reads the value directly. Sharing it
// means a text that reads as a value also builds a tree, and the other way
// round, up to the decoding of strings and names that only the value needs.
template <class Node>
class Json5Parser {
    // Chooses the reading at compile time. The if constexpr branches are needed because the two
    // node types have different members, and the branch not taken would not compile.
    static constexpr bool kTree = std::is_same_v<Node, JsoncNode>;

public:
    // Both text_ and the lexer view the caller's text, which must stay alive while parsing. The
    // tree copies what it keeps and does not depend on the text afterwards.
    Json5Parser(std::string_view text, int max_depth) : text_(text), lexer_(text), max_depth_(max_depth) {}

    // The top value with the gaps before and after it.
    Status document(Node& top, std::string* leading, std::string* trailing) {
        std::string_view before = TRY(gap());
        TRY(value(top, 1));
        std::string_view after = TRY(gap());
        // Anything but End after the top value is refused, so "{} {}" fails. The gaps are handed
        // out only after this check; the value reading passes null for both.
        if (token_.kind != TokenKind::End) return jsonc_invalid();
        if (leading) leading->assign(before);
        if (trailing) trailing->assign(after);
        return {};
    }

private:
    std::string_view token_text(const Token& t) const { return text_.substr(t.start, t.end - t.start); }

    // Reads whitespace and comments up to the next other token, which becomes
    // the current one; returns the gap as written.
    Result<std::string_view> gap() {
        std::size_t start = std::string_view::npos;
        while (true) {
            Token t = TRY(lexer_.next());
            if (start == std::string_view::npos) start = t.start;
            if (!is_gap_token(t.kind)) {
                token_ = t;
                return text_.substr(start, t.start - start);
            }
        }
    }

    // Reads the value that starts with the current token.
    Status value(Node& node, int depth) {
        switch (token_.kind) {
            case TokenKind::LeftBrace: return object(node, depth);
            case TokenKind::LeftBracket: return array(node, depth);
            case TokenKind::Plus:
            case TokenKind::Minus: {
                // The sign belongs to the number that follows it directly.
                char sign = token_.kind == TokenKind::Plus ? '+' : '-';
                // Takes the very next token instead of calling gap(), so "- 1" and "--1" are
                // refused. This also means that a sign reaches scalar() only together with a
                // number.
                token_ = TRY(lexer_.next());
                if (!is_number_token(token_.kind)) return jsonc_invalid();
                return scalar(node, sign);
            }
            default: return scalar(node, 0);
        }
    }

    Status scalar(Node& node, char sign) {
        JsoncKind kind;
        switch (token_.kind) {
            case TokenKind::Integer: kind = JsoncKind::Integer; break;
            case TokenKind::Float: kind = JsoncKind::Float; break;
            case TokenKind::Exponent: kind = JsoncKind::Exponent; break;
            case TokenKind::Hex: kind = JsoncKind::Hex; break;
            case TokenKind::Infinity: kind = JsoncKind::Infinity; break;
            case TokenKind::NaN: kind = JsoncKind::NaN; break;
            case TokenKind::Null: kind = JsoncKind::Null; break;
            case TokenKind::True: kind = JsoncKind::True; break;
            case TokenKind::False: kind = JsoncKind::False; break;
            case TokenKind::DoubleString: kind = JsoncKind::DoubleString; break;
            case TokenKind::SingleString: kind = JsoncKind::SingleString; break;
            // An empty text ends here as well, since its current token is End. So does a missing
            // element as in "[,]", where the comma stands in the place of a value.
            default: return jsonc_invalid();  // identifiers only name members; End, punctuation
        }
        if constexpr (kTree) {
            node.kind = kind;
            node.sign = sign;
            // The spelling is kept undecoded, so 0x1F and 'a' are written back as they were. A
            // string with a lone surrogate escape therefore builds a tree although reading it as a
            // value fails.
            node.text = std::string(token_text(token_));
        } else {
            node = TRY(scalar_value(kind, sign, token_text(token_)));
        }
        return {};
    }

    Status object(Node& node, int depth) {
        // The top value has depth 1 and only containers are checked. With max_depth 2, [[1]] is
        // accepted and [[[]]] refused. Testing before going deeper bounds the recursion on nested
        // input.
        if (depth > max_depth_) return jsonc_invalid();
        std::string_view after_open = TRY(gap());
        // The reference must survive the nested value() calls, which may add buffers for deeper
        // levels. Those levels have their own buffers, so they do not clear this one.
        auto& members = scratch(member_scratch_, depth);
        while (token_.kind != TokenKind::RightBrace) {
            // Reached at the start and after each comma. A closing brace ends the loop first,
            // which allows "{}" and the trailing comma of "{a:1,}", while "{,}" is refused here.
            if (!is_name_token(token_.kind)) return jsonc_invalid();
            Member m;
            if constexpr (kTree) m.name = std::string(token_text(token_));
            else m.first = TRY(decode_jsonc_key(token_text(token_)));
            std::string_view before_colon = TRY(gap());
            if (token_.kind != TokenKind::Colon) return jsonc_invalid();
            std::string_view after_colon = TRY(gap());
            TRY(value(member_value(m), depth + 1));
            std::string_view after_value = TRY(gap());
            // Remembered now because the gap() after the comma replaces token_ with the next name
            // or the closing brace.
            const bool comma = token_.kind == TokenKind::Comma;
            std::string_view after_comma;
            if (comma) after_comma = TRY(gap());
            else if (token_.kind != TokenKind::RightBrace) return jsonc_invalid();
            if constexpr (kTree) {
                m.before_colon = std::string(before_colon);
                m.after_colon = std::string(after_colon);
                m.after_value = std::string(after_value);
                // Being set is what records the comma. An empty string means a comma with nothing
                // after it, while an unset one means no comma, and the renderer relies on that
                // difference.
                if (comma) m.after_comma = std::string(after_comma);
            }
            members.push_back(std::move(m));
            if (!comma) break;
        }
        if constexpr (kTree) {
            node.kind = JsoncKind::Object;
            node.after_open = std::string(after_open);
            // The tree keeps a repeated name as separate members in their written order; only the
            // value reading below merges them.
            take(members, node.members);
        } else {
            node = json::Value::object_with_room(members.size());
            if (!members.empty()) {
                auto& obj = node.as_object_mut();
                // A name given twice keeps its first place and takes the later value.
                for (auto& [name, v] : members) obj.insert_or_assign(std::move(name), std::move(v));
                members.clear();
            }
        }
        return {};
    }

    Status array(Node& node, int depth) {
        if (depth > max_depth_) return jsonc_invalid();
        std::string_view after_open = TRY(gap());
        auto& elements = scratch(element_scratch_, depth);
        while (token_.kind != TokenKind::RightBracket) {
            Element e;
            // Same flow as in object(), without the name and colon: the element is read in place,
            // then its gap, then a comma or the closing bracket, which is left as the current
            // token.
            TRY(value(element_value(e), depth + 1));
            std::string_view after_value = TRY(gap());
            const bool comma = token_.kind == TokenKind::Comma;
            std::string_view after_comma;
            if (comma) after_comma = TRY(gap());
            else if (token_.kind != TokenKind::RightBracket) return jsonc_invalid();
            if constexpr (kTree) {
                e.after_value = std::string(after_value);
                if (comma) e.after_comma = std::string(after_comma);
            }
            elements.push_back(std::move(e));
            if (!comma) break;
        }
        if constexpr (kTree) {
            node.kind = JsoncKind::Array;
            node.after_open = std::string(after_open);
            take(elements, node.elements);
        } else {
            node = json::Value::array_with_room(elements.size());
            // The scratch buffer is cleared after its elements are moved out, so the next array on
            // this level starts empty and reuses its storage.
            if (!elements.empty()) {
                auto& array = node.as_array_mut();
                for (auto& e : elements) array.push_back(std::move(e));
                elements.clear();
            }
        }
        return {};
    }

    // Used by the value reading alone. The sign matters just for the four numeric kinds; value()
    // does not let one through before a string or a keyword.
    static Result<json::Value> scalar_value(JsoncKind kind, char sign, std::string_view text) {
        switch (kind) {
            case JsoncKind::Integer: return json5_number_value(sign, TokenKind::Integer, text);
            case JsoncKind::Float: return json5_number_value(sign, TokenKind::Float, text);
            case JsoncKind::Exponent: return json5_number_value(sign, TokenKind::Exponent, text);
            case JsoncKind::Hex: return json5_number_value(sign, TokenKind::Hex, text);
            case JsoncKind::True: return json::Value(true);
            case JsoncKind::False: return json::Value(false);
            case JsoncKind::DoubleString:
            case JsoncKind::SingleString: return json::Value(TRY(decode_json5_string(text)));
            default: return json::Value();  // null; Infinity and NaN have no JSON form
        }
    }

    using Member = std::conditional_t<kTree, JsoncMember, std::pair<std::string, json::Value>>;
    using Element = std::conditional_t<kTree, JsoncElement, json::Value>;
    // This and element_value give the shared grammar the place to read a value into. The nested
    // value is written straight into the entry, whether that is a tree entry, a name and value
    // pair or the bare value.
    static Node& member_value(Member& m) {
        if constexpr (kTree) return m.value;
        else return m.second;
    }
    static Node& element_value(Element& e) {
        if constexpr (kTree) return e.value;
        else return e;
    }

    // Entries are collected in a buffer kept per level and then moved into a
    // vector of the exact size: growing every container's own vector would
    // allocate several times per container and leave part of it unused.
    template <class Entry>
    static std::vector<Entry>& scratch(std::deque<std::vector<Entry>>& buffers, int depth) {
        while (buffers.size() <= static_cast<std::size_t>(depth)) buffers.emplace_back();
        // Level 0 stays unused because depth starts at 1. Two containers on the same level are not
        // open at once, so they can share a buffer one after the other.
        auto& buffer = buffers[static_cast<std::size_t>(depth)];
        buffer.clear();
        return buffer;
    }
    template <class Entry>
    static void take(std::vector<Entry>& buffer, std::vector<Entry>& out) {
        out.reserve(buffer.size());
        out.assign(std::make_move_iterator(buffer.begin()), std::make_move_iterator(buffer.end()));
        // clear() drops the moved-from entries but keeps the buffer's capacity for the next
        // container on this level.
        buffer.clear();
    }

    std::string_view text_;
    Lexer lexer_;
    int max_depth_;
    // A filler until document() makes its first gap() call, which sets the real current token
    // before value() looks at it.
    Token token_{TokenKind::End, 0, 0};
    // A deque because adding a level at the end leaves references to the earlier buffers valid. In
    // a vector, growth would move them while an outer object() or array() still holds one.
    std::deque<std::vector<Member>> member_scratch_;
    std::deque<std::vector<Element>> element_scratch_;
};

}  // namespace

Result<JsoncTree> parse_jsonc_tree(std::string_view text, int max_depth) {
    // Strings and names in the tree have passed the lexer's checks but are not decoded, so success
    // here does not promise that the same text reads as a value.
    JsoncTree tree;
    Json5Parser<JsoncNode> parser(text, max_depth);
    TRY(parser.document(tree.top, &tree.leading, &tree.trailing));
    return tree;
}

Result<json::Value> parse_json5_value(std::string_view text) {
    json::Value value;
    Json5Parser<json::Value> parser(text, kMaxJsoncDepth);
    TRY(parser.document(value, nullptr, nullptr));
    return value;
}

// Appends to out without clearing it, and recurses once per level of nesting. For {a: 1 ,} it
// writes the name "a", the colon, " ", "1", " ", then a comma because after_comma is set, though
// empty, and the brace.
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
            // A sign of 0 means that none was written. A written '+' is kept, so +1 comes back as
            // +1.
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
    // The text must be one name token from end to end: "a b" is refused because the first token
    // stops after one byte, and an empty text because it gives End. Keywords pass and are decoded
    // as identifiers, so true names the member "true".
    if (!is_name_token(t.kind) || t.start != 0 || t.end != name_token.size()) return jsonc_invalid();
    if (t.kind == TokenKind::SingleString || t.kind == TokenKind::DoubleString) return decode_json5_string(name_token);
    return decode_json5_identifier(name_token);
}

}  // namespace kavex::jsonc
