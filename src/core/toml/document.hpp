#pragma once
// Format-preserving TOML documents. A parsed document keeps every byte of its
// text: comments, blank lines, CRLF, indentation, quoting and the spacing around
// keys and values, so an unedited document renders back exactly. Edits change
// only what they touch: a replaced value keeps the whitespace and comment around
// it, a new key goes after the last key of its table, a new table after the last
// sub-table of its parent, and a removed key takes its line with it (the comment
// lines above it stay).
//
// References to a Table stay valid until the table is removed or replaced; a
// reference to an Item or Value only until its table next changes.

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/toml/arena_blocks.hpp"
#include "core/toml/text.hpp"

namespace kavex::toml {

// Tables, arrays and inline tables nested deeper than this are refused, so that
// no file can exhaust the stack of the recursive walks over a document.
inline constexpr int kMaxTomlDepth = 256;

// A heap-held object copied deeply, so that items can hold tables by value.
template <class T>
class Box {
public:
    Box() : p_(detail::Owned<T>::make()) {}
    explicit Box(T v) : p_(detail::Owned<T>::from(std::move(v))) {}
    Box(const Box& o) = default;
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& o) = default;
    Box& operator=(Box&&) noexcept = default;
    T& operator*() const { return *p_; }
    T* operator->() const { return p_.get(); }
    T* get() const { return p_.get(); }

private:
    friend class Parser;
    explicit Box(detail::Owned<T> p) noexcept : p_(std::move(p)) {}
    detail::Owned<T> p_;
};

enum class ValueType : std::uint8_t {
    String,
    Integer,
    Float,
    Boolean,
    OffsetDateTime,
    LocalDateTime,
    LocalDate,
    LocalTime,
    Array,
    InlineTable,
};

class Table;
class Item;

enum class Newline : std::uint8_t { Document, Lf, CrLf, None };

class Value {
public:
    // Fresh values in the default form: one blank before, nothing after, which is
    // how the value reads back after it has been written as `key = value`.
    static Value string(std::string_view text);
    static Value integer(std::int64_t v);
    static Value floating(double v);
    static Value boolean(bool v);
    static Value array();
    static Value inline_table();
    // A date, time or date-time written as TOML writes them; none for other text.
    static std::optional<Value> datetime(std::string_view text);

    Value();  // an empty string
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();

    [[nodiscard]] ValueType type() const noexcept { return type_; }
    [[nodiscard]] bool is_datetime() const noexcept;
    [[nodiscard]] const std::string* as_string() const noexcept;
    [[nodiscard]] std::optional<std::int64_t> as_integer() const noexcept;
    [[nodiscard]] std::optional<double> as_float() const noexcept;
    [[nodiscard]] std::optional<bool> as_bool() const noexcept;
    // Arrays: the elements (empty for other values). Values pushed fresh are
    // laid out "[a, b]".
    [[nodiscard]] const std::vector<Value>& elements() const noexcept { return elements_; }
    std::vector<Value>& elements() noexcept { return elements_; }
    void push(Value v);
    // Inline tables: the table; null for other values.
    [[nodiscard]] Table* as_inline_table() noexcept;
    [[nodiscard]] const Table* as_inline_table() const noexcept;

    // Scalars: the text as written ("0x1F", "'lit'"); containers: empty.
    [[nodiscard]] std::string_view repr() const noexcept {
        return type_ == ValueType::Array ? std::string_view() : std::string_view(repr_);
    }
    [[nodiscard]] std::string_view prefix() const noexcept { return prefix_; }
    [[nodiscard]] std::string_view suffix() const noexcept { return suffix_; }
    void set_decor(std::string prefix, std::string suffix);
    void set_default_decor();
    // The whitespace before and the whitespace and comment after `other`.
    void take_decor_from(const Value& other);

    // The value alone: its decoration, then the value as written.
    [[nodiscard]] std::string render() const;

private:
    friend class Parser;
    friend class Renderer;
    friend class Table;
    friend struct Access;
    friend struct RenderWalk;

    ValueType type_ = ValueType::String;
    bool bool_ = false;
    bool trailing_comma_ = false;  // arrays
    std::int64_t num_ = 0;  // integers; floats as their bits
    // Scalars: the value as written; arrays: what stands before the "]" (an
    // array has no text of its own, and a value is smaller without a field
    // for it); inline tables: empty, their table keeps what stands before "}".
    detail::Text repr_;
    detail::Text prefix_{" "};
    detail::Text suffix_;
    std::string str_;                // strings: decoded; date-times: the normal form
    std::vector<Value> elements_;    // arrays
    detail::Owned<Table> table_;     // inline tables
};

class ArrayOfTables {
public:
    [[nodiscard]] std::size_t size() const noexcept { return tables_.size(); }
    [[nodiscard]] bool empty() const noexcept { return tables_.empty(); }
    Table& at(std::size_t i) { return *tables_[i]; }
    [[nodiscard]] const Table& at(std::size_t i) const { return *tables_[i]; }
    Table& push(Table t);

private:
    friend class Parser;
    friend class Renderer;
    friend class Table;
    friend struct Access;
    friend struct RenderWalk;
    std::vector<Box<Table>> tables_;
};

enum class ItemKind : std::uint8_t { None, Value, Table, ArrayOfTables };

class Item {
public:
    Item() = default;
    Item(Value v);
    Item(Table t);
    Item(ArrayOfTables a);

    [[nodiscard]] ItemKind kind() const noexcept { return static_cast<ItemKind>(v_.index()); }
    [[nodiscard]] bool is_none() const noexcept { return kind() == ItemKind::None; }
    [[nodiscard]] bool is_value() const noexcept { return kind() == ItemKind::Value; }
    // A standard table (with or without a header of its own).
    [[nodiscard]] bool is_table() const noexcept { return kind() == ItemKind::Table; }
    [[nodiscard]] bool is_array_of_tables() const noexcept { return kind() == ItemKind::ArrayOfTables; }
    // A standard table or an inline table.
    [[nodiscard]] bool is_table_like() const noexcept { return as_table_like() != nullptr; }

    Value* as_value() noexcept { return std::get_if<Value>(&v_); }
    [[nodiscard]] const Value* as_value() const noexcept { return std::get_if<Value>(&v_); }
    Table* as_table() noexcept;
    [[nodiscard]] const Table* as_table() const noexcept;
    Table* as_table_like() noexcept;
    [[nodiscard]] const Table* as_table_like() const noexcept;
    ArrayOfTables* as_array_of_tables() noexcept;
    [[nodiscard]] const ArrayOfTables* as_array_of_tables() const noexcept;

    // The item alone. A value: its decoration and text (" 8 # comment"), which
    // reads back after "key =". A standard table: its keys as lines, sub-tables
    // in dotted form, so that the text reads back under any one header.
    [[nodiscard]] std::string render() const;

private:
    friend class Parser;
    friend class Table;
    friend struct Access;
    friend struct RenderWalk;
    std::variant<std::monostate, Value, Box<Table>, Box<ArrayOfTables>> v_;
};

class Table {
public:
    // An empty standard table; it gets a header of its own once inserted.
    Table();
    Table(const Table&);
    Table(Table&&) noexcept;
    Table& operator=(const Table&);
    Table& operator=(Table&&) noexcept;
    ~Table();

    [[nodiscard]] bool is_inline() const noexcept { return inline_; }
    [[nodiscard]] bool is_dotted() const noexcept { return dotted_; }
    // Written as `a.b = 1` lines in the body of an enclosing table.
    void set_dotted(bool dotted) noexcept { dotted_ = dotted; }
    [[nodiscard]] bool is_implicit() const noexcept { return implicit_; }
    // An implicit table writes no header while it holds no key of its own. A
    // header the user wrote stays: only tables made in memory lose theirs.
    void set_implicit(bool implicit) noexcept;

    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
    [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
    [[nodiscard]] const std::string& key_at(std::size_t i) const { return entries_[i].key; }
    Item& item_at(std::size_t i) { return entries_[i].item; }
    [[nodiscard]] const Item& item_at(std::size_t i) const { return entries_[i].item; }

    // Lookup on the decoded key, exactly (no trimming, no case folding).
    Item* get(std::string_view key) noexcept;
    [[nodiscard]] const Item* get(std::string_view key) const noexcept;
    [[nodiscard]] bool contains(std::string_view key) const noexcept { return get(key) != nullptr; }
    // The same, looking first at place `i`: where two tables are compared key
    // by key, most keys stand at the same place in both.
    [[nodiscard]] const Item* get_near(std::size_t i, std::string_view key) const noexcept {
        return i < size() && key_at(i) == key ? &item_at(i) : get(key);
    }
    Value* get_value(std::string_view key) noexcept;
    [[nodiscard]] const Value* get_value(std::string_view key) const noexcept;
    Table* get_table_like(std::string_view key) noexcept;
    [[nodiscard]] const Table* get_table_like(std::string_view key) const noexcept;

    // Puts the item under the key. A present key keeps its place (a value also
    // its line; a table its place among the sections). A new key goes after the
    // table's last key (in dotted form in a dotted table); a new table after the
    // last sub-table of this one. Into an inline table, tables go as inline
    // tables. Decoration that cannot stand where the value goes is reset.
    Item& insert(std::string_view key, Item item);
    // As insert; when the key holds a value, the new value first takes over its
    // whitespace and comment.
    Item& set_keeping_decor(std::string_view key, Value value);
    // The table or inline table under the key; when the key is absent an empty
    // implicit table is inserted (an inline one inside an inline table), which
    // writes a header only once it holds keys. Null when the key holds anything
    // else.
    Table* get_or_insert_table_like(std::string_view key);
    // Takes the key out with its item and its line (with the comment after
    // the value). The comment lines above it stay, above the next line of the
    // body or at its end, and so do those above the headers of a table taken
    // out, after the section before it: what the program removes is its own
    // value, never a note of the user's.
    std::optional<Item> remove(std::string_view key);
    // Takes over the header of `other` as written (the lines above it, its
    // key and the comment after it), so that a table put in another's place
    // keeps that place's look; a key naming another path is written anew.
    void take_header_decor(const Table& other);
    // The comment lines above its header and its sub-tables' headers go (the
    // blank lines stay): a copy the program makes of a table under another
    // key writes no note of the user's a second time.
    void drop_header_comments();

private:
    friend class Parser;
    friend class Renderer;
    friend class Document;
    friend class Value;
    friend class Item;
    friend class ArrayOfTables;
    friend struct Access;
    friend struct RenderWalk;

    struct Entry {
        std::string key;
        Item item;
        // Values: the line (or the inline-table member) that holds them.
        detail::Text leading;         // comment and blank lines above, indentation
        detail::Text key_text;        // the key as written from the enclosing host (to "="); empty when fresh
        Newline newline = Newline::Document;
        std::uint64_t order = 0;      // place among the lines of the host
    };

    Entry* find(std::string_view key) noexcept;
    [[nodiscard]] const Entry* find(std::string_view key) const noexcept;
    void index_rebuild();
    void index_add(std::uint32_t i) noexcept;
    Entry& append_entry(std::string key, Item item);
    // A new last entry with the key and an empty item, for the caller to fill in place.
    // `first`: the room the table takes when it has none.
    Entry& append_key(std::string key, detail::ArenaPool* pool = nullptr, std::size_t first = 4);
    void adopt_children() noexcept;

    detail::ArenaVector<Entry> entries_;
    // Large tables find keys through open addressing over their entries:
    // each slot holds an entry's place plus one (0: free), at most half of
    // them in use; empty while the table is small.
    std::vector<std::uint32_t> index_;
    Table* parent_ = nullptr;
    struct Core* core_ = nullptr;  // set on the root table of a document

    bool inline_ = false;
    bool dotted_ = false;
    bool implicit_ = false;
    bool aot_element_ = false;
    bool written_header_ = false;  // the header came from the text
    bool positioned_ = false;
    std::uint64_t position_ = 0;   // place of the section among all sections
    // The header as written: lines above it, key, comment after it.
    detail::Text header_prefix_;
    detail::Text header_key_;  // between the brackets
    detail::Text header_suffix_;
    Newline header_newline_ = Newline::Document;
    detail::Text trailing_;  // inline tables: before "}"
    // Comment lines above removed lines that had no later line to stand above:
    // written after the last line of the body, or above the next line added.
    detail::Text kept_comments_;
};

class Document {
public:
    Document();
    Document(const Document&);
    Document(Document&&) noexcept;
    Document& operator=(const Document&);
    Document& operator=(Document&&) noexcept;
    ~Document();

    Table& root() noexcept;
    [[nodiscard]] const Table& root() const noexcept;
    // The text: byte for byte the parsed text where nothing was changed.
    [[nodiscard]] std::string render() const;

private:
    friend class Parser;
    std::unique_ptr<Core> core_;
};

// Reads a TOML 1.0 text. Errors are CONFIG_AMBIGUOUS with the text
// "TOML parse error at line L, column C: reason".
Result<Document> parse_document(std::string_view text);

// --- plain values ------------------------------------------------------------

enum class KeyOrder : std::uint8_t { Document, Sorted };

// Strings, integers, floats, booleans and arrays to the same JSON values, tables
// (standard and inline) to objects, arrays of tables to arrays of objects, date-
// times to their RFC 3339 text ("T" and "Z" in upper case). Floats that JSON
// cannot hold (inf, nan) become null.
json::Value to_json(const Item& item, KeyOrder order = KeyOrder::Document);
json::Value to_json(const Value& value, KeyOrder order = KeyOrder::Document);
json::Value to_json(const Table& table, KeyOrder order = KeyOrder::Document);

// Equality of what two items mean: formatting and key order do not count,
// integers differ from floats, a standard table equals an inline table with the
// same keys, and an array of tables an array of inline tables.
bool plain_equal(const Item& a, const Item& b);
bool plain_equal(const Value& a, const Value& b);
bool plain_equal(const Table& a, const Table& b);

// The key as TOML writes it: bare when it can be, else a basic string.
std::string key_repr(std::string_view name);

}  // namespace kavex::toml
