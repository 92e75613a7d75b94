/*
 * Turns YAML text into a tree of nodes with byte ranges, derives values from that tree, and edits
 * the text in place. libyaml's events go through parse_tree into Nodes, and ValueBuilder turns
 * those into a Value, for plain reads and for Document alike. An edit first runs resolve to find
 * its node, makes the change on a copy of the value, and works out the byte range and replacement
 * text that should have the same effect. It ends in splice, which parses the new text and commits
 * text, tree and value together only if the result equals the changed copy.
 */
#include "core/yaml/document.hpp"

#include <fmt/format.h>
#include <yaml.h>

#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core/yaml/emit.hpp"

namespace kavex::yaml {

namespace {

KavexError yaml_error(std::string_view name, std::size_t line, std::string_view why) {
    std::string where = name.empty() ? fmt::format("YAML line {}", line) : fmt::format("{} line {}", name, line);
    return new_error(ErrorCode::CONFIG_AMBIGUOUS, fmt::format("{}: {}", where, why))
        .with_param("line", json::Value::from_u64(line));
}

// libyaml counts characters; the tree keeps byte offsets.
class Offsets {
public:
    // For pure ASCII the table stays empty, as character and byte positions agree. Otherwise it
    // holds the first byte of each character: "é: 1" gives {0, 2, 3, 4, 5}, so the colon,
    // character 1, is found at byte 2.
    explicit Offsets(std::string_view text) {
        bool ascii = true;
        for (char c : text)
            if (static_cast<unsigned char>(c) >= 0x80) {
                ascii = false;
                break;
            }
        if (ascii) return;
        starts_.reserve(text.size() + 1);
        // UTF-8 continuation bytes have the form 10xxxxxx; every other byte starts a character.
        for (std::size_t i = 0; i < text.size(); ++i)
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts_.push_back(static_cast<std::uint32_t>(i));
        // One extra slot for the end of the text, since an end mark may stand just past the last
        // character.
        starts_.push_back(static_cast<std::uint32_t>(text.size()));
    }
    [[nodiscard]] std::size_t byte(std::size_t char_index) const noexcept {
        if (starts_.empty()) return char_index;
        // An index past the table is clamped to the text size.
        return char_index < starts_.size() ? starts_[char_index] : starts_.back();
    }

private:
    std::vector<std::uint32_t> starts_;
};

// Owns libyaml's parser state. Copying is disabled because two owners would delete the same
// buffers.
struct Parser {
    yaml_parser_t p{};
    Parser() { yaml_parser_initialize(&p); }
    ~Parser() { yaml_parser_delete(&p); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
};

struct Event {
    yaml_event_t e{};
    // Set only once yaml_yaml_parser_parse has filled the event, so the destructor frees nothing
    // after a failed parse, yet frees the event on every return from the loop.
    bool live = false;
    ~Event() {
        if (live) yaml_event_delete(&e);
    }
};

// A missing tag becomes the empty string, which the rest of the code reads as "untagged".
std::string tag_of(const yaml_char_t* tag) {
    return tag ? short_tag(reinterpret_cast<const char*>(tag)) : std::string();
}

// The tree of one document, or none for a text without content.
Result<std::optional<Node>> parse_tree(std::string_view text, std::string_view name) {
    // Offsets stores byte positions in 32 bits, so a longer text would give truncated ranges.
    if (text.size() > 0xFFFF'FFFFu) return std::unexpected(yaml_error(name, 1, "text too large"));
    Offsets offsets(text);
    Parser parser;
    // libyaml reads from this buffer without copying it, so `text` has to outlive the parser.
    yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_parser_set_encoding(&parser.p, YAML_UTF8_ENCODING);

    // An open collection. For a mapping, `key` holds a finished key until its value arrives,
    // because libyaml sends keys and values as an alternating run of nodes.
    struct Frame {
        Node node;
        bool have_key = false;
        Node key;
    };
    std::vector<Frame> stack;
    std::optional<Node> root;
    // Names of the anchors met so far, in text order; an alias may only name one of these.
    std::unordered_set<std::string> anchors;
    int documents = 0;

    // Hands a finished node to the innermost open collection: as an item, as a pending key, or as
    // the value that completes an entry. With nothing open the node is the root.
    auto attach = [&](Node n) {
        if (stack.empty()) {
            root = std::move(n);
            return;
        }
        Frame& f = stack.back();
        if (f.node.is_sequence()) {
            f.node.items.push_back(std::move(n));
        } else if (!f.have_key) {
            f.key = std::move(n);
            f.have_key = true;
        } else {
            f.node.entries.push_back(NodeEntry{std::move(f.key), std::move(n)});
            f.have_key = false;
        }
    };
    // Fills what all nodes share. libyaml's lines count from 0, ours from 1. The end set here is
    // final for scalars and aliases only; a collection's is replaced at its end event.
    auto begin = [&](Node& n, const yaml_event_t& e, const yaml_char_t* anchor, const yaml_char_t* tag) {
        n.start = offsets.byte(e.start_mark.index);
        n.end = offsets.byte(e.end_mark.index);
        n.line = e.start_mark.line + 1;
        n.tag = tag_of(tag);
        if (anchor) {
            n.anchor = reinterpret_cast<const char*>(anchor);
            // Registered when the node starts, so an alias inside the node it names gets through
            // here. ValueBuilder catches that case when it expands aliases.
            anchors.insert(n.anchor);
        }
    };

    for (;;) {
        Event ev;
        if (!yaml_parser_parse(&parser.p, &ev.e)) {
            const auto& m = parser.p.problem_mark;
            std::string why = parser.p.problem ? parser.p.problem : "invalid YAML";
            // The context says what libyaml was doing when it met the problem, so it goes in
            // front.
            if (parser.p.context) why = std::string(parser.p.context) + ", " + why;
            return std::unexpected(yaml_error(name, m.line + 1, why));
        }
        ev.live = true;
        const yaml_event_t& e = ev.e;
        switch (e.type) {
            // `root` is still unset here when no document started, for example in a text of
            // comments only.
            case YAML_STREAM_END_EVENT: return root;
            case YAML_DOCUMENT_START_EVENT:
                if (++documents > 1)
                    return std::unexpected(yaml_error(name, e.start_mark.line + 1, "more than one document"));
                break;
            case YAML_SCALAR_EVENT: {
                Node n;
                begin(n, e, e.data.scalar.anchor, e.data.scalar.tag);
                // Copied by length, since a double-quoted scalar may decode to text with a NUL
                // byte inside.
                n.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
                switch (e.data.scalar.style) {
                    case YAML_SINGLE_QUOTED_SCALAR_STYLE: n.style = ScalarStyle::SingleQuoted; break;
                    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: n.style = ScalarStyle::DoubleQuoted; break;
                    case YAML_LITERAL_SCALAR_STYLE: n.style = ScalarStyle::Literal; break;
                    case YAML_FOLDED_SCALAR_STYLE: n.style = ScalarStyle::Folded; break;
                    default: n.style = ScalarStyle::Plain; break;
                }
                attach(std::move(n));
                break;
            }
            case YAML_ALIAS_EVENT: {
                Node n;
                n.kind = NodeKind::Alias;
                begin(n, e, nullptr, nullptr);
                n.text = reinterpret_cast<const char*>(e.data.alias.anchor);
                if (!anchors.contains(n.text))
                    return std::unexpected(yaml_error(name, n.line, "an alias names no earlier anchor"));
                attach(std::move(n));
                break;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                // Checked before the push, so at most kMaxYamlDepth collections are open at once.
                // This also bounds the recursion of the functions that walk the tree later, such
                // as ValueBuilder::build.
                if (stack.size() >= static_cast<std::size_t>(kMaxYamlDepth))
                    return std::unexpected(yaml_error(name, e.start_mark.line + 1, "nested too deep"));
                Frame f;
                const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
                f.node.kind = seq ? NodeKind::Sequence : NodeKind::Mapping;
                if (seq) {
                    begin(f.node, e, e.data.sequence_start.anchor, e.data.sequence_start.tag);
                    f.node.flow = e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
                } else {
                    begin(f.node, e, e.data.mapping_start.anchor, e.data.mapping_start.tag);
                    f.node.flow = e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
                }
                stack.push_back(std::move(f));
                break;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: {
                // The frame must be popped before attach runs; otherwise the collection would be
                // added to itself instead of to its parent.
                Node n = std::move(stack.back().node);
                stack.pop_back();
                if (n.flow) {
                    // A flow collection ends at its closing bracket, which the end event marks
                    // exactly.
                    n.end = offsets.byte(e.end_mark.index);
                } else {
                    // A block collection's end event stands at the next token,
                    // past comments and blank lines: it ends with its last child.
                    n.end = n.start;
                    if (n.is_sequence() && !n.items.empty()) n.end = n.items.back().end;
                    if (n.is_mapping() && !n.entries.empty())
                        n.end = std::max(n.entries.back().key.end, n.entries.back().value.end);
                }
                attach(std::move(n));
                break;
            }
            default: break;
        }
    }
}

// A key that a hash set can tell apart; none for collections and aliases.
std::optional<std::string> key_signature(const Value& k) {
    using Kind = Value::Kind;
    // The leading character keeps kinds apart: null gives "n" while the string "n" gives "sn", and
    // the integer 1 gives "+1" while the string "+1" gives "s+1".
    switch (k.kind()) {
        case Kind::Null: return std::string("n");
        case Kind::Bool: return std::string(k.as_bool() ? "t" : "f");
        case Kind::Int: return fmt::format("{}{}", k.negative() ? "-" : "+", k.as_u64());
        // Floats get no signature either; the mapping builder compares such keys one by one with
        // ==.
        case Kind::Float: return std::nullopt;
        case Kind::String: return "s" + k.text();
        case Kind::Tagged: {
            // A tag is part of the key's identity, so `a` and `!!str a` do not count as a repeat.
            // If the inner value has no signature, neither has the tagged one.
            auto inner = key_signature(k.inner());
            if (!inner) return std::nullopt;
            return "!" + k.text() + "\x01" + *inner;
        }
        default: return std::nullopt;
    }
}

// Builds the value of one tree. Anchors and counters last as long as the builder, so each tree
// gets a fresh one. `name` is only a view and its string must outlive the builder. With default
// options aliases stay aliases.
struct ValueBuilder {
    std::string_view name;
    ReadOptions options;
    struct Anchored {
        std::shared_ptr<const Value> value;
        std::size_t nodes = 0;
    };
    std::unordered_map<std::string, Anchored> anchored;
    std::size_t built = 0;   // nodes made so far, copies of anchors included
    std::size_t copied = 0;  // nodes copied for aliases

    Result<Value> build(const Node& n) {
        // The difference between `built` and `before` at the end is the size of this subtree, the
        // node itself included. `&x [1, 2]` counts 3.
        const std::size_t before = built++;
        Value v;
        switch (n.kind) {
            case NodeKind::Alias: {
                if (!options.expand_aliases) return Value::alias(n.text);
                auto it = anchored.find(n.text);
                if (it == anchored.end())
                    return std::unexpected(yaml_error(name, n.line, "an alias refers to its own node"));
                // Charging the expanded size makes nested aliases add up: with `&x [1, 2]` at 3
                // nodes, `&y [*x, *x]` counts 1 + 2 * (1 + 3) = 9, and each `*y` then costs 9. The
                // budget is checked before the copy is made, so an oversized expansion stops
                // without allocating it.
                built += it->second.nodes;
                copied += it->second.nodes;
                if (copied > options.max_expanded_nodes)
                    return std::unexpected(yaml_error(name, n.line, "aliases expand to too many nodes"));
                return *it->second.value;
            }
            // scalar_value already wraps the value in its tag; the collections below do that
            // themselves once they are filled.
            case NodeKind::Scalar: v = n.scalar_value(); break;
            case NodeKind::Sequence: {
                v = Value::sequence();
                v.items().reserve(n.items.size());
                for (const auto& item : n.items) {
                    auto b = build(item);
                    if (!b) return b;
                    v.items().push_back(std::move(*b));
                }
                if (!n.tag.empty()) v = Value::tagged(n.tag, std::move(v));
                break;
            }
            case NodeKind::Mapping: {
                v = Value::mapping();
                v.entries().reserve(n.entries.size());
                std::unordered_set<std::string> seen;
                // Positions in v.entries() rather than copies of the keys. The comparison below
                // takes time quadratic in the number of such keys, but they are only compared with
                // each other.
                std::vector<std::size_t> others;  // keys without a signature
                for (const auto& e : n.entries) {
                    auto k = build(e.key);
                    if (!k) return k;
                    auto val = build(e.value);
                    if (!val) return val;
                    bool repeated = false;
                    if (auto sig = key_signature(*k)) {
                        // insert reports false in `second` when the signature was already there.
                        repeated = !seen.insert(std::move(*sig)).second;
                    } else {
                        for (std::size_t i : others) repeated = repeated || v.entries()[i].key == *k;
                        // This is the index the entry will get from the push_back below, so
                        // nothing may be added in between.
                        others.push_back(v.entries().size());
                    }
                    if (repeated) return std::unexpected(yaml_error(name, e.key.line, "a mapping repeats a key"));
                    v.entries().push_back(Entry{std::move(*k), std::move(*val)});
                }
                if (!n.tag.empty()) v = Value::tagged(n.tag, std::move(v));
                break;
            }
        }
        // Stored only after the whole node is built, so an alias within its own node does not find
        // it. An anchor name used again replaces the earlier value, and later aliases take the
        // newest one.
        if (options.expand_aliases && !n.anchor.empty()) anchored[n.anchor] = Anchored{std::make_shared<const Value>(v), built - before};
        return v;
    }
};

std::size_t line_start(std::string_view text, std::size_t pos) {
    // Keeps pos - 1 from wrapping around. Searching from pos - 1 also means that a position on a
    // line feed belongs to the line it ends.
    if (pos == 0) return 0;
    auto nl = text.rfind('\n', pos - 1);
    return nl == std::string_view::npos ? 0 : nl + 1;
}

// The end of the line holding `pos`, past its line feed; `pos` itself when it
// already starts a line.
std::size_t line_end(std::string_view text, std::size_t pos) {
    // A block scalar ends after its last line feed, at the start of the next line. In "a: |\n
    // x\nb: 1" the value ends at byte 9, where `b` stands; searching on from there would take the
    // line of `b` as well.
    if (pos > 0 && text[pos - 1] == '\n') return pos;
    auto nl = text.find('\n', pos);
    return nl == std::string_view::npos ? text.size() : nl + 1;
}

// True for an empty stretch too. A tab does not count as a space.
bool only_spaces(std::string_view s) { return s.find_first_not_of(' ') == std::string_view::npos; }

// Only a plain `<<` merges; a quoted "<<" is an ordinary string key unless it is tagged !!merge.
bool is_merge_key(const Node& k) {
    return k.is_scalar() && ((k.tag.empty() && k.style == ScalarStyle::Plain && k.text == "<<") || k.tag == "!!merge");
}

// Compares the resolved value, not the raw text: the key "1" matches a quoted `"1"` but not a
// plain `1`, which resolves to an integer.
bool key_is(const Node& k, std::string_view key) {
    if (!k.is_scalar()) return false;
    Value v = k.scalar_value();
    const Value& u = v.untagged();
    return u.is_string() && u.text() == key;
}

// A tagged value keeps its content as its first item. The result refers into `v`, so a change made
// through it leaves the tags around it in place.
Value& strip(Value& v) {
    Value* p = &v;
    while (p->kind() == Value::Kind::Tagged) p = &p->items().front();
    return *p;
}

// The value at `path` inside `root`, following the same first-match rule as the nodes.
Value* value_at(Value& root, const Path& path) {
    // The result points into `root` and is null when a step does not fit. Edits use it to repeat
    // on the value copy what resolve found among the nodes.
    Value* v = &strip(root);
    for (const auto& step : path) {
        if (auto key = std::get_if<std::string>(&step)) {
            if (!v->is_mapping()) return nullptr;
            v = v->find(*key);
        } else {
            std::size_t i = std::get<std::size_t>(step);
            if (!v->is_sequence() || i >= v->items().size()) return nullptr;
            v = &v->items()[i];
        }
        if (!v) return nullptr;
        v = &strip(*v);
    }
    return v;
}

}  // namespace

const Node* Node::value_of(std::string_view key) const noexcept {
    for (const auto& e : entries)
        if (key_is(e.key, key)) return &e.value;
    return nullptr;
}

Value Node::scalar_value() const {
    // Only plain scalars may resolve to null, booleans or numbers; quoted and block text is passed
    // on as not plain.
    Value v = resolve_scalar(text, style == ScalarStyle::Plain, tag);
    return tag.empty() ? v : Value::tagged(tag, std::move(v));
}

Result<Value> node_value(const Node& node) {
    ValueBuilder b;
    return b.build(node);
}

Result<Value> read_value(std::string_view text, ReadOptions options) {
    auto tree = parse_tree(text, {});
    if (!tree) return std::unexpected(tree.error());
    if (!*tree) return Value::null();
    ValueBuilder b{.name = {}, .options = options};
    return b.build(**tree);
}

// --- the editor ----------------------------------------------------------------

enum class Place : std::uint8_t { Root, EntryValue, Item };

// Points into root_, so it must not be used after a successful splice, which replaces the tree.
struct Document::Target {
    const Node* node = nullptr;
    Place place = Place::Root;
    const Node* key = nullptr;  // entry values: the key
};

KavexError Document::refuse(std::size_t line, std::string_view why) const {
    return yaml_error(name_, line, fmt::format("cannot be edited safely: {}", why));
}

Result<Document> Document::parse(std::string_view text, std::string name) {
    Document d;
    // Set before parsing so that errors carry the name.
    d.name_ = std::move(name);
    auto tree = parse_tree(text, d.name_);
    if (!tree) return std::unexpected(tree.error());
    d.text_ = std::string(text);
    d.root_ = std::move(*tree);
    if (d.root_) {
        // Default options keep aliases as alias values, and splice builds its values the same way;
        // the comparison there depends on this. Building also refuses repeated keys before any
        // edit can run.
        ValueBuilder b{.name = d.name_};
        auto v = b.build(*d.root_);
        if (!v) return std::unexpected(v.error());
        d.value_ = std::move(*v);
    }
    return d;
}

const Node* Document::at(const Path& path) const noexcept {
    // Unlike resolve, this refuses nothing: it looks into flow collections and past merge keys. An
    // alias can be the result, but a step beyond it gives null.
    const Node* n = root();
    for (const auto& step : path) {
        if (!n) return nullptr;
        if (auto key = std::get_if<std::string>(&step)) {
            n = n->is_mapping() ? n->value_of(*key) : nullptr;
        } else {
            std::size_t i = std::get<std::size_t>(step);
            n = n->is_sequence() && i < n->items.size() ? &n->items[i] : nullptr;
        }
    }
    return n;
}

Result<Document::Target> Document::resolve(const Path& path, bool want_mapping) const {
    Target t;
    t.node = root();
    if (!t.node) return std::unexpected(refuse(1, "the document is empty"));
    // Runs on every node of the path, the last one included. A merge key may supply entries that
    // the node does not show, and a change made through an alias would belong to the anchor's
    // node.
    auto check = [&](const Node& n) -> Status {
        if (n.is_alias()) return std::unexpected(refuse(n.line, "the path goes through an alias"));
        if (n.is_mapping())
            for (const auto& e : n.entries)
                if (is_merge_key(e.key)) return std::unexpected(refuse(e.key.line, "a merge key"));
        return {};
    };
    for (const auto& step : path) {
        const Node& n = *t.node;
        if (auto s = check(n); !s) return std::unexpected(s.error());
        // Tested only on nodes the path goes through. The last node may be a flow collection, and
        // the callers decide about that: empty ones can be rewritten.
        if (n.flow) return std::unexpected(refuse(n.line, "a flow collection"));
        if (auto key = std::get_if<std::string>(&step)) {
            if (!n.is_mapping()) return std::unexpected(refuse(n.line, "not a mapping"));
            const NodeEntry* found = nullptr;
            // The first match wins, as in value_of. More than one key can match, since `a` and
            // `!!str a` may stand in the same mapping.
            for (const auto& e : n.entries)
                if (key_is(e.key, *key)) {
                    found = &e;
                    break;
                }
            if (!found) return std::unexpected(refuse(n.line, fmt::format("no key \"{}\"", *key)));
            t = Target{&found->value, Place::EntryValue, &found->key};
        } else {
            std::size_t i = std::get<std::size_t>(step);
            if (!n.is_sequence() || i >= n.items.size()) return std::unexpected(refuse(n.line, "no such item"));
            t = Target{&n.items[i], Place::Item, nullptr};
        }
    }
    if (auto s = check(*t.node); !s) return std::unexpected(s.error());
    if (want_mapping ? !t.node->is_mapping() : !t.node->is_sequence())
        return std::unexpected(refuse(t.node->line, want_mapping ? "not a mapping" : "not a sequence"));
    return t;
}

// Replaces the bytes [from, to) and commits only if the result reads back as `expected`; on
// failure no member has changed. This also catches side effects: replacing `&x 1` while `*x` is
// still used later leaves an alias without an anchor, so the parse fails and the edit is refused.
Status Document::splice(std::size_t from, std::size_t to, std::string_view with, Value expected, std::size_t line) {
    std::string next;
    next.reserve(text_.size() - (to - from) + with.size());
    next.append(text_, 0, from);
    next.append(with);
    next.append(text_, to, std::string::npos);
    auto tree = parse_tree(next, name_);
    if (!tree || !*tree) return std::unexpected(refuse(line, "the edited text does not read back"));
    ValueBuilder b{.name = name_};
    auto v = b.build(**tree);
    if (!v || !(*v == expected)) return std::unexpected(refuse(line, "the edited text does not read back as intended"));
    // From here on the old nodes are gone, including those a caller's Target points to.
    text_ = std::move(next);
    root_ = std::move(*tree);
    value_ = std::move(*v);
    return {};
}

namespace {

// The byte after the ":" or "-" that introduces the node at `start`, looking
// back over blanks and line breaks; none when something else stands there.
std::optional<std::size_t> after_indicator(std::string_view text, std::size_t start, char indicator) {
    // In "a:\n  - x" the sequence starts at byte 5; going back over two spaces and the line feed
    // gives 2, just after the colon. A comment or an anchor in between gives none, and the callers
    // refuse the edit.
    std::size_t i = start;
    while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\n' || text[i - 1] == '\r')) --i;
    if (i == 0 || text[i - 1] != indicator) return std::nullopt;
    return i;
}

std::size_t column(std::string_view text, std::size_t pos) { return pos - line_start(text, pos); }

// Takes in a comment on the entry's last line and the line feed, so a caller that cuts here
// removes whole lines.
std::size_t entry_end(std::string_view text, const NodeEntry& e) {
    return line_end(text, std::max(e.key.end, e.value.end));
}

}  // namespace

Status Document::replace_empty_flow(const Target& t, const Value& now, Value expected) {
    const Node& n = *t.node;
    // The replacement starts right after the indicator, so an anchor or tag there would be lost.
    if (!n.anchor.empty() || !n.tag.empty()) return std::unexpected(refuse(n.line, "an anchored or tagged collection"));
    // The rest of the line is replaced too, hence the check that it holds nothing but blanks; a
    // comment there would vanish.
    const std::size_t to = line_end(text_, n.end);
    std::string_view rest = std::string_view(text_).substr(n.end, to - n.end);
    if (rest.find_first_not_of(" \r\n") != std::string_view::npos)
        return std::unexpected(refuse(n.line, "text after the collection on its line"));
    std::size_t from = n.start;
    Result<std::string> with;
    if (t.place == Place::Root) {
        // The new block starts at the line's beginning, so something like `--- {}` is refused.
        from = line_start(text_, n.start);
        if (!only_spaces(std::string_view(text_).substr(from, n.start - from)))
            return std::unexpected(refuse(n.line, "text before the collection"));
        with = emit_document(now);
    } else {
        auto p = after_indicator(text_, n.start, t.place == Place::Item ? '-' : ':');
        if (!p) return std::unexpected(refuse(n.line, "an unusual layout"));
        from = *p;
        // The indent is measured from the parent: the column of the dash for an item, the column
        // of the key for an entry value.
        const std::size_t col = t.place == Place::Item ? column(text_, *p - 1) : column(text_, t.key->start);
        with = emit_after_indicator(now, col, t.place == Place::Item);
    }
    if (!with) return std::unexpected(refuse(n.line, with.error().message()));
    return splice(from, to, *with, std::move(expected), n.line);
}

Status Document::set(const Path& path, std::string_view key, const Value& v) {
    if (!root_ && path.empty()) {
        // There is no mapping to extend yet, so the entry is added at the end of the text, after
        // any comments, at column 0.
        auto with = emit_entry(Value::string(key), v, 0);
        if (!with) return std::unexpected(refuse(1, with.error().message()));
        Value expected = Value::mapping();
        expected.set(key, v);
        // Without this line feed the entry would become part of an unfinished last line, such as a
        // comment.
        std::string lead = !text_.empty() && text_.back() != '\n' ? "\n" : "";
        return splice(text_.size(), text_.size(), lead + *with, std::move(expected), 1);
    }
    auto t = resolve(path, true);
    if (!t) return std::unexpected(t.error());
    const Node& m = *t->node;
    // The change is made on a copy first, and splice later checks the edited text against it.
    Value expected = value_;
    Value* target = value_at(expected, path);
    if (!target || !target->is_mapping()) return std::unexpected(refuse(m.line, "the value does not match the tree"));
    target->set(key, v);

    if (m.flow) {
        if (!m.entries.empty()) return std::unexpected(refuse(m.line, "a flow mapping"));
        Value now = Value::mapping();
        now.set(key, v);
        return replace_empty_flow(*t, now, std::move(expected));
    }
    // True for values that fit on the old value's line: anything but a collection with content.
    // `[]` counts as inline, `[1]` does not.
    const bool inline_value = !(v.untagged().is_collection() && !(v.untagged().entries().empty() && v.untagged().items().empty()));
    for (const auto& e : m.entries) {
        if (!key_is(e.key, key)) continue;
        const Node& old = e.value;
        // Literal and folded scalars have their text on the lines below their header, so they are
        // replaced as a whole entry.
        const bool old_inline = old.is_alias() || (old.is_scalar() && old.style != ScalarStyle::Literal &&
                                                   old.style != ScalarStyle::Folded);
        if (old_inline && inline_value) {
            auto s = emit_inline(v);
            if (!s) return std::unexpected(refuse(old.line, s.error().message()));
            // An entry like `a:` has an empty value right after the colon. The blank is needed
            // because `a:1` would read as a single scalar instead of key and value.
            std::string with = old.start == old.end ? " " + *s : *s;
            return splice(old.start, old.end, with, std::move(expected), old.line);
        }
        // Only blanks may stand between key and colon. In the explicit form, "? a\n: 1", a line
        // feed comes first and the edit is refused.
        const std::size_t colon = text_.find_first_not_of(' ', e.key.end);
        if (colon == std::string::npos || text_[colon] != ':') return std::unexpected(refuse(e.key.line, "an explicit key"));
        auto rest = emit_after_indicator(v, column(text_, e.key.start), false);
        if (!rest) return std::unexpected(refuse(e.key.line, rest.error().message()));
        // The key is copied from the text up to the colon, so its quoting and spacing stay as
        // written.
        std::string with = text_.substr(e.key.start, colon + 1 - e.key.start) + *rest;
        return splice(e.key.start, entry_end(text_, e), with, std::move(expected), e.key.line);
    }
    // A block mapping has at least one entry, so front() and back() exist. The first key's column
    // is the indent: in "- a: 1\n  b: 2" it is 2, and the new line gets two spaces.
    const std::size_t col = column(text_, m.entries.front().key.start);
    const std::size_t at = entry_end(text_, m.entries.back());
    auto entry = emit_entry(Value::string(key), v, col);
    if (!entry) return std::unexpected(refuse(m.line, entry.error().message()));
    std::string with = (at > 0 && text_[at - 1] != '\n' ? "\n" : "") + std::string(col, ' ') + *entry;
    return splice(at, at, with, std::move(expected), m.entries.back().key.line);
}

Result<bool> Document::remove(const Path& path, std::string_view key) {
    auto t = resolve(path, true);
    if (!t) return std::unexpected(t.error());
    const Node& m = *t->node;
    std::size_t index = m.entries.size();
    for (std::size_t i = 0; i < m.entries.size(); ++i)
        if (key_is(m.entries[i].key, key)) {
            index = i;
            break;
        }
    // Comes before the flow check, so removing an absent key from a flow mapping reports false,
    // not an error.
    if (index == m.entries.size()) return false;
    if (m.flow) return std::unexpected(refuse(m.line, "a flow mapping"));
    Value expected = value_;
    Value* target = value_at(expected, path);
    if (!target || !target->remove(key)) return std::unexpected(refuse(m.line, "the value does not match the tree"));

    const NodeEntry& e = m.entries[index];
    Status s;
    // Cutting out the only entry would leave nothing, which reads as null rather than an empty
    // mapping. So "a:\n  b: 1\n" becomes "a: {}\n": the bytes from just after the colon to the end
    // of the entry are replaced.
    if (m.entries.size() == 1) {
        s = [&]() -> Status {
            if (!m.anchor.empty() || !m.tag.empty())
                return std::unexpected(refuse(m.line, "an anchored or tagged mapping"));
            const std::size_t to = entry_end(text_, e);
            if (t->place == Place::Root) return splice(m.start, to, "{}\n", std::move(expected), e.key.line);
            auto p = after_indicator(text_, m.start, t->place == Place::Item ? '-' : ':');
            if (!p) return std::unexpected(refuse(e.key.line, "an unusual layout"));
            return splice(*p, to, " {}\n", std::move(expected), e.key.line);
        }();
    } else {
        // An entry that starts its line is cut as whole lines, and comments on the lines around it
        // stay. One that follows a dash is cut up to the next key instead, which moves into its
        // place: "- a: 1\n  b: 2" without `a` becomes "- b: 2".
        const std::size_t ls = line_start(text_, e.key.start);
        if (only_spaces(std::string_view(text_).substr(ls, e.key.start - ls)))
            s = splice(ls, entry_end(text_, e), "", std::move(expected), e.key.line);
        else if (index + 1 < m.entries.size())
            s = splice(e.key.start, m.entries[index + 1].key.start, "", std::move(expected), e.key.line);
        else
            s = std::unexpected(refuse(e.key.line, "an entry that shares its line"));
    }
    if (!s) return std::unexpected(s.error());
    return true;
}

Status Document::append(const Path& path, const Value& v) {
    auto t = resolve(path, false);
    if (!t) return std::unexpected(t.error());
    const Node& seq = *t->node;
    Value expected = value_;
    Value* target = value_at(expected, path);
    if (!target || !target->is_sequence()) return std::unexpected(refuse(seq.line, "the value does not match the tree"));
    target->items().push_back(v);
    if (seq.flow) {
        if (!seq.items.empty()) return std::unexpected(refuse(seq.line, "a flow sequence"));
        Value now = Value::sequence();
        now.items().push_back(v);
        return replace_empty_flow(*t, now, std::move(expected));
    }
    // The dash column comes from the first item, so both usual layouts are kept: items level with
    // the parent key, or indented below it.
    auto dash = after_indicator(text_, seq.items.front().start, '-');
    if (!dash) return std::unexpected(refuse(seq.line, "an unusual layout"));
    const std::size_t col = column(text_, *dash - 1);
    const Node& last = seq.items.back();
    // The end of the last item's own line, so comments further down stay below the new item.
    const std::size_t at = line_end(text_, last.end);
    auto item = emit_item(v, col);
    if (!item) return std::unexpected(refuse(seq.line, item.error().message()));
    std::string with = (at > 0 && text_[at - 1] != '\n' ? "\n" : "") + std::string(col, ' ') + *item;
    return splice(at, at, with, std::move(expected), last.line);
}

Status Document::remove_item(const Path& path, std::size_t index) {
    auto t = resolve(path, false);
    if (!t) return std::unexpected(t.error());
    const Node& seq = *t->node;
    if (index >= seq.items.size()) return std::unexpected(refuse(seq.line, "no such item"));
    if (seq.flow) return std::unexpected(refuse(seq.line, "a flow sequence"));
    Value expected = value_;
    Value* target = value_at(expected, path);
    if (!target || !target->is_sequence() || index >= target->items().size())
        return std::unexpected(refuse(seq.line, "the value does not match the tree"));
    target->items().erase(target->items().begin() + static_cast<std::ptrdiff_t>(index));

    const Node& item = seq.items[index];
    auto dash = after_indicator(text_, item.start, '-');
    if (!dash) return std::unexpected(refuse(item.line, "an unusual layout"));
    // The offset of the dash itself, as after_indicator returns the byte after it.
    const std::size_t d = *dash - 1;
    const std::size_t to = line_end(text_, item.end);
    if (seq.items.size() == 1) {
        if (!seq.anchor.empty() || !seq.tag.empty())
            return std::unexpected(refuse(seq.line, "an anchored or tagged sequence"));
        if (t->place == Place::Root) return splice(line_start(text_, d), to, "[]\n", std::move(expected), item.line);
        // Looks back from the dash for the parent's indicator. In "- - 1\n" the inner dash is at 2
        // and the outer one ends at 1, so the result is "- []\n".
        auto p = after_indicator(text_, d, t->place == Place::Item ? '-' : ':');
        if (!p) return std::unexpected(refuse(item.line, "an unusual layout"));
        return splice(*p, to, " []\n", std::move(expected), item.line);
    }
    const std::size_t ls = line_start(text_, d);
    if (only_spaces(std::string_view(text_).substr(ls, d - ls))) return splice(ls, to, "", std::move(expected), item.line);
    // The item shares its line with an outer dash, so the cut runs from its dash to the next one:
    // "- - 1\n  - 2" without the first inner item becomes "- - 2".
    if (index + 1 < seq.items.size()) {
        auto next = after_indicator(text_, seq.items[index + 1].start, '-');
        if (next) return splice(d, *next - 1, "", std::move(expected), item.line);
    }
    return std::unexpected(refuse(item.line, "an item that shares its line"));
}

bool has_tag_or_alias(const Node& node, std::string_view allowed_tag) {
    if (node.is_alias()) return true;
    // A tagged node decides the answer either way, so the loops below see only the children of
    // untagged nodes.
    if (node.is_tagged()) return allowed_tag.empty() || node.tag != allowed_tag;
    for (const auto& e : node.entries)
        if (has_tag_or_alias(e.key) || has_tag_or_alias(e.value, allowed_tag)) return true;
    for (const auto& item : node.items)
        if (has_tag_or_alias(item, allowed_tag)) return true;
    return false;
}

}  // namespace kavex::yaml
