/*
 * Edits a TOML document as a tree of tables, items and values while keeping the text around them:
 * spacing, comments, and the order of lines and sections. Table::insert makes an item fit its
 * surroundings, stores it and hands it to Access::attach, which links parents and gives new lines
 * an order and new sections a position. Both are numbers with gaps between neighbours, so an
 * addition can mostly slip in without renumbering. Sections are placed only in a tree whose root
 * has core_ set. Table::remove first hands the user's comments to what stays. Renderer turns the
 * result into text.
 */
#include "core/toml/document.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "core/toml/internal.hpp"
#include "core/toml/scalar.hpp"

namespace kavex::toml {

namespace {

// True for an empty text as well, so a value without any decor passes.
bool only_blanks(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// Whitespace, then at most a comment, on one line: what may follow a value on its line.
bool line_suffix(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == s.size()) return true;
    if (s[i] != '#') return false;
    // Bytes are compared as unsigned: as plain char, those from 0x80 up could be negative and
    // count as control characters, which would refuse comments in UTF-8.
    for (++i; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        // A line break is refused here too, being below 0x20, so an accepted suffix cannot run on
        // into a next line.
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

// A value taken from elsewhere, such as an array spread over several lines, may carry line breaks
// that would cut "key = value" in two. If either side does not fit, both are reset.
void fit_for_line(Value& v) {
    if (!only_blanks(v.prefix()) || !line_suffix(v.suffix())) v.set_default_decor();
}

// Stricter than fit_for_line: a comment in the suffix would run to the end of the line and swallow
// the rest of the inline table.
void fit_for_inline(Value& v) {
    if (!only_blanks(v.prefix()) || !only_blanks(v.suffix())) v.set_default_decor();
}

// Sections cannot stand inside an inline table, so tables become inline table values and an array
// of tables becomes an array of them. The second test catches a table that is marked inline but
// held as a table and not as a Value. Plain values pass through unchanged.
Item to_inline_item(Item item) {
    if (auto* t = item.as_table(); t && !t->is_inline()) return Item(to_inline_value(*t));
    if (auto* t = item.as_table_like(); t && !item.is_value()) return Item(to_inline_value(*t));
    if (auto* a = item.as_array_of_tables()) {
        Value arr = Value::array();
        for (std::size_t i = 0; i < a->size(); ++i) arr.push(to_inline_value(a->at(i)));
        return Item(std::move(arr));
    }
    return item;
}

}  // namespace

// Copies the entries in their stored order; t itself is left alone. Recursion runs through
// to_inline_item, so nested tables are converted at every depth. Keys are inserted by name alone,
// which leaves behind the way they were written and the comments above them.
Value to_inline_value(const Table& t) {
    Value v = Value::inline_table();
    Table& target = *v.as_inline_table();
    for (std::size_t i = 0; i < t.size(); ++i) target.insert(t.key_at(i), to_inline_item(t.item_at(i)));
    return v;
}

// --- Value ---------------------------------------------------------------------

Value::Value() : repr_(std::string_view("\"\"")) {}
Value::~Value() = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(Value&&) noexcept = default;

Value::Value(const Value& o)
    : type_(o.type_),
      bool_(o.bool_),
      trailing_comma_(o.trailing_comma_),
      num_(o.num_),
      repr_(o.repr_),
      prefix_(o.prefix_),
      suffix_(o.suffix_),
      str_(o.str_),
      elements_(o.elements_),
      table_(o.table_) {}

// The copy is finished before the old content is dropped. So an exception while copying leaves
// this value as it was, and assigning a value from one of its own elements works.
Value& Value::operator=(const Value& o) {
    if (this != &o) *this = Value(o);
    return *this;
}

Value Value::string(std::string_view text) {
    Value v;
    v.type_ = ValueType::String;
    v.str_.assign(text);
    v.repr_ = detail::basic_string_repr(text);
    return v;
}

Value Value::integer(std::int64_t i) {
    Value v;
    v.type_ = ValueType::Integer;
    v.num_ = i;
    v.repr_ = std::to_string(i);
    return v;
}

// The bits of the double are kept in num_, the field integers use, and as_float casts them back.
// The number returns exactly, but num_ means nothing without type_.
Value Value::floating(double d) {
    Value v;
    v.type_ = ValueType::Float;
    v.num_ = std::bit_cast<std::int64_t>(d);
    v.repr_ = detail::float_repr(d);
    return v;
}

Value Value::boolean(bool b) {
    Value v;
    v.type_ = ValueType::Boolean;
    v.bool_ = b;
    v.repr_ = b ? "true" : "false";
    return v;
}

// The text in repr_ is cleared for arrays and inline tables, as their content lives in elements_
// or table_ and can change later.
Value Value::array() {
    Value v;
    v.type_ = ValueType::Array;
    v.repr_.clear();
    return v;
}

Value Value::inline_table() {
    Value v;
    v.type_ = ValueType::InlineTable;
    v.repr_.clear();
    v.table_ = detail::Owned<Table>::make();
    v.table_->inline_ = true;
    return v;
}

// A null result from read_bare_scalar means it read the text. Other scalars are read as well, so
// the type is checked after it: "42" reads fine and still gives none. The text is kept in repr_
// exactly as given.
std::optional<Value> Value::datetime(std::string_view text) {
    detail::Scalar s;
    if (detail::read_bare_scalar(text, s) != nullptr) return std::nullopt;
    if (s.type != ValueType::OffsetDateTime && s.type != ValueType::LocalDateTime && s.type != ValueType::LocalDate &&
        s.type != ValueType::LocalTime)
        return std::nullopt;
    Value v;
    v.type_ = s.type;
    v.repr_.assign(text);
    v.str_ = std::move(s.datetime);
    return v;
}

bool Value::is_datetime() const noexcept {
    return type_ == ValueType::OffsetDateTime || type_ == ValueType::LocalDateTime || type_ == ValueType::LocalDate ||
           type_ == ValueType::LocalTime;
}

const std::string* Value::as_string() const noexcept { return type_ == ValueType::String ? &str_ : nullptr; }
std::optional<std::int64_t> Value::as_integer() const noexcept {
    if (type_ == ValueType::Integer) return num_;
    return std::nullopt;
}
// No conversion between number types: an integer value gives none here, just as a float does in
// as_integer.
std::optional<double> Value::as_float() const noexcept {
    if (type_ == ValueType::Float) return std::bit_cast<double>(num_);
    return std::nullopt;
}
std::optional<bool> Value::as_bool() const noexcept {
    if (type_ == ValueType::Boolean) return bool_;
    return std::nullopt;
}

// Does nothing on a value that is not an array. The decor of v is replaced: no space before the
// first element, one before each later one, as in "[1, 2]".
void Value::push(Value v) {
    if (type_ != ValueType::Array) return;
    v.set_decor(elements_.empty() ? "" : " ", "");
    elements_.push_back(std::move(v));
}

Table* Value::as_inline_table() noexcept { return type_ == ValueType::InlineTable ? table_.get() : nullptr; }
const Table* Value::as_inline_table() const noexcept {
    return type_ == ValueType::InlineTable ? table_.get() : nullptr;
}

void Value::set_decor(std::string prefix, std::string suffix) {
    prefix_ = std::move(prefix);
    suffix_ = std::move(suffix);
}
void Value::set_default_decor() { set_decor(" ", ""); }
void Value::take_decor_from(const Value& other) {
    prefix_ = other.prefix_;
    suffix_ = other.suffix_;
}

std::string Value::render() const { return Renderer::value_alone(*this); }

// --- Item ----------------------------------------------------------------------

Item::Item(Value v) : v_(std::move(v)) {}
Item::Item(Table t) : v_(Box<Table>(std::move(t))) {}
Item::Item(ArrayOfTables a) : v_(Box<ArrayOfTables>(std::move(a))) {}

// Leaves out tables marked inline, which makes a non-null result a table of sections or dotted
// keys. Use as_table_like to accept inline tables too, in whichever form they are held.
Table* Item::as_table() noexcept {
    auto* b = std::get_if<Box<Table>>(&v_);
    return b && !(*b)->is_inline() ? b->get() : nullptr;
}
const Table* Item::as_table() const noexcept { return const_cast<Item*>(this)->as_table(); }
Table* Item::as_table_like() noexcept {
    if (auto* b = std::get_if<Box<Table>>(&v_)) return b->get();
    if (auto* v = std::get_if<Value>(&v_)) return v->as_inline_table();
    return nullptr;
}
const Table* Item::as_table_like() const noexcept { return const_cast<Item*>(this)->as_table_like(); }
ArrayOfTables* Item::as_array_of_tables() noexcept {
    auto* b = std::get_if<Box<ArrayOfTables>>(&v_);
    return b ? b->get() : nullptr;
}
const ArrayOfTables* Item::as_array_of_tables() const noexcept {
    return const_cast<Item*>(this)->as_array_of_tables();
}

std::string Item::render() const { return Renderer::item_alone(*this); }

// Clears the marks a table may bring from its earlier place: an element has a header of its own,
// so it can be neither inline, dotted nor implicit. The argument is moved from; go on with the
// returned reference.
Table& ArrayOfTables::push(Table t) {
    t.aot_element_ = true;
    t.inline_ = false;
    t.dotted_ = false;
    t.implicit_ = false;
    tables_.emplace_back(std::move(t));
    return *tables_.back();
}

// --- Table ---------------------------------------------------------------------

Table::Table() = default;
Table::~Table() = default;

// Neither core_ nor parent_ is copied, so a copy stands outside any document until it is inserted
// somewhere. The index is built anew, and the copied children are pointed at this table.
Table::Table(const Table& o)
    : entries_(o.entries_),
      inline_(o.inline_),
      dotted_(o.dotted_),
      implicit_(o.implicit_),
      aot_element_(o.aot_element_),
      written_header_(o.written_header_),
      positioned_(o.positioned_),
      position_(o.position_),
      header_prefix_(o.header_prefix_),
      header_key_(o.header_key_),
      header_suffix_(o.header_suffix_),
      header_newline_(o.header_newline_),
      trailing_(o.trailing_),
      kept_comments_(o.kept_comments_) {
    index_rebuild();
    adopt_children();
}

Table::Table(Table&& o) noexcept
    : entries_(std::move(o.entries_)),
      index_(std::move(o.index_)),
      inline_(o.inline_),
      dotted_(o.dotted_),
      implicit_(o.implicit_),
      aot_element_(o.aot_element_),
      written_header_(o.written_header_),
      positioned_(o.positioned_),
      position_(o.position_),
      header_prefix_(std::move(o.header_prefix_)),
      header_key_(std::move(o.header_key_)),
      header_suffix_(std::move(o.header_suffix_)),
      header_newline_(o.header_newline_),
      trailing_(std::move(o.trailing_)),
      kept_comments_(std::move(o.kept_comments_)) {
    // The children still name the old address as their parent; without this step root_of and
    // host_of would follow a pointer to a table that may be gone.
    adopt_children();
}

Table& Table::operator=(const Table& o) {
    if (this != &o) *this = Table(o);
    return *this;
}

// core_ and parent_ of the target stay as they are: the table keeps its place in the tree and
// takes over the content, flags and header text of the other.
Table& Table::operator=(Table&& o) noexcept {
    if (this == &o) return *this;
    entries_ = std::move(o.entries_);
    index_ = std::move(o.index_);
    inline_ = o.inline_;
    dotted_ = o.dotted_;
    implicit_ = o.implicit_;
    aot_element_ = o.aot_element_;
    written_header_ = o.written_header_;
    positioned_ = o.positioned_;
    position_ = o.position_;
    header_prefix_ = std::move(o.header_prefix_);
    header_key_ = std::move(o.header_key_);
    header_suffix_ = std::move(o.header_suffix_);
    header_newline_ = o.header_newline_;
    trailing_ = std::move(o.trailing_);
    kept_comments_ = std::move(o.kept_comments_);
    adopt_children();
    return *this;
}

// Reaches direct children only, since deeper tables keep their own parents. An inline table held
// inside a Value is not linked here, so a walk upwards from it does not reach the table around it.
void Table::adopt_children() noexcept {
    for (auto& e : entries_) {
        if (auto* b = std::get_if<Box<Table>>(&e.item.v_)) (*b)->parent_ = this;
        else if (auto* a = e.item.as_array_of_tables())
            for (auto& t : a->tables_) t->parent_ = this;
    }
}

namespace {

// Tables with fewer keys are searched in a row and carry no index.
constexpr std::size_t kIndexFrom = 16;

std::size_t key_hash(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

}  // namespace

// Builds an open-addressing table whose slot count is a power of two, at least 64 and at least
// twice the number of entries. For example, 32 entries fit 64 slots, and 33 need 128. Below
// kIndexFrom the index is dropped, which find takes as the sign to scan.
void Table::index_rebuild() {
    index_.clear();
    if (entries_.size() < kIndexFrom) {
        index_.shrink_to_fit();
        return;
    }
    std::size_t slots = 64;
    while (slots < entries_.size() * 2) slots *= 2;
    index_.assign(slots, 0);
    for (std::size_t i = 0; i < entries_.size(); ++i) index_add(static_cast<std::uint32_t>(i));
}

// Slots hold the entry number plus one, so that 0 can mean free. The key must already be set, and
// a free slot must exist or the loop would not end; callers ensure this by keeping at least half
// of the slots free.
void Table::index_add(std::uint32_t i) noexcept {
    const std::size_t mask = index_.size() - 1;
    for (std::size_t s = key_hash(entries_[i].key) & mask;; s = (s + 1) & mask)
        if (index_[s] == 0) {
            index_[s] = i + 1;
            return;
        }
}

Table::Entry* Table::find(std::string_view key) noexcept {
    if (!index_.empty()) {
        const std::size_t mask = index_.size() - 1;
        // Probing may stop at the first free slot because slots are not freed one by one: remove
        // rebuilds the whole index. Clearing a single slot would hide keys stored further along
        // the same run.
        for (std::size_t s = key_hash(key) & mask; index_[s] != 0; s = (s + 1) & mask)
            if (Entry& e = entries_[index_[s] - 1]; e.key == key) return &e;
        return nullptr;
    }
    for (auto& e : entries_)
        if (e.key == key) return &e;
    return nullptr;
}

const Table::Entry* Table::find(std::string_view key) const noexcept { return const_cast<Table*>(this)->find(key); }

// Does not look for the key first; the caller must know that it is new, as find would return just
// one of two equal entries. The reference holds until entries_ next grows or loses an element.
Table::Entry& Table::append_key(std::string key, detail::ArenaPool* pool, std::size_t first) {
    // Most tables hold a few keys: room for four at once spares the first
    // moves of entries, which are large.
    Entry& e = entries_.emplace_back(pool, first);
    // The key has to be in place before the index is touched, because index_add hashes it from the
    // entry.
    e.key = std::move(key);
    if (index_.empty()) {
        if (entries_.size() >= kIndexFrom) index_rebuild();
    } else if (entries_.size() * 2 > index_.size()) {
        index_rebuild();
    } else {
        index_add(static_cast<std::uint32_t>(entries_.size() - 1));
    }
    return e;
}

// Stores the entry without an order, a position or a parent link; insert calls Access::attach for
// these.
Table::Entry& Table::append_entry(std::string key, Item item) {
    Entry& e = append_key(std::move(key));
    e.item = std::move(item);
    return e;
}

// The pointer leads into entries_, so adding or removing a key of this table can make it stale.
// Look the key up again after such a change.
Item* Table::get(std::string_view key) noexcept {
    Entry* e = find(key);
    return e ? &e->item : nullptr;
}
const Item* Table::get(std::string_view key) const noexcept { return const_cast<Table*>(this)->get(key); }
Value* Table::get_value(std::string_view key) noexcept {
    Item* i = get(key);
    return i ? i->as_value() : nullptr;
}
const Value* Table::get_value(std::string_view key) const noexcept { return const_cast<Table*>(this)->get_value(key); }
Table* Table::get_table_like(std::string_view key) noexcept {
    Item* i = get(key);
    return i ? i->as_table_like() : nullptr;
}
const Table* Table::get_table_like(std::string_view key) const noexcept {
    return const_cast<Table*>(this)->get_table_like(key);
}

// --- places of new sections and lines ------------------------------------------

namespace {

struct Walk {
    // Tables with a section of their own (headers, elements of arrays of tables).
    static void sections(Table& t, std::vector<Table*>& out, bool self) {
        // A dotted table has no header and is not listed itself, yet the walk goes on below it,
        // since it may hold tables that have one. The parent comes before its children.
        if (self && !t.is_inline() && !t.is_dotted()) out.push_back(&t);
        for (std::size_t i = 0; i < t.size(); ++i) {
            Item& item = t.item_at(i);
            if (auto* c = item.as_table()) sections(*c, out, true);
            else if (auto* a = item.as_array_of_tables())
                for (std::size_t j = 0; j < a->size(); ++j) sections(a->at(j), out, true);
        }
    }
};

}  // namespace

struct Access {
    // Only the root of a document has core_ set, so callers test it on the result to learn whether
    // the tree belongs to one.
    static Table* root_of(Table* t) {
        while (t->parent_) t = t->parent_;
        return t;
    }

    // Lines of a dotted table are written in the section of the nearest ancestor that is not
    // dotted. For "a.b = 1" under [x], the table a is dotted and its host is x.
    static Table* host_of(Table* t) {
        while (t->dotted_ && t->parent_) t = t->parent_;
        return t;
    }

    // The value lines of a table and of its dotted sub-tables.
    static void lines(Table& t, std::vector<Table::Entry*>& out) {
        // Lines come in the order they are stored, not by their order numbers; callers compare or
        // sort by order themselves.
        for (auto& e : t.entries_) {
            if (e.item.is_value()) out.push_back(&e);
            else if (auto* b = std::get_if<Box<Table>>(&e.item.v_); b && (*b)->dotted_) lines(**b, out);
        }
    }

    // Sections without a position are left out, such as implicit tables and those just linked in
    // but not yet placed.
    static void positioned(Table& t, std::vector<Table*>& out) {
        std::vector<Table*> all;
        Walk::sections(t, all, true);
        for (Table* s : all)
            if (s->positioned_) out.push_back(s);
    }

    // Spreads the positions out evenly again. Their sequence stays the same, with ties in tree
    // order, and the root stays at 0 ahead of all others. Positions read before the call are stale
    // after it.
    static void renumber_sections(Table& root) {
        std::vector<Table*> all;
        positioned(root, all);
        std::stable_sort(all.begin(), all.end(), [](Table* a, Table* b) { return a->position_ < b->position_; });
        std::uint64_t p = 0;
        for (Table* t : all) {
            t->position_ = t == &root ? 0 : (p += kPositionGap);
        }
    }

    // The last position in the subtree of t, or of the nearest ancestor that has one.
    static std::uint64_t anchor(Table* t) {
        for (; t; t = t->parent_) {
            std::vector<Table*> ps;
            positioned(*t, ps);
            if (t->positioned_) ps.push_back(t);
            if (!ps.empty()) {
                std::uint64_t m = 0;
                for (Table* p : ps) m = std::max(m, p->position_);
                return m;
            }
        }
        return 0;
    }

    // Gives the highest 64-bit value when nothing follows, which leaves callers practically
    // endless room at the end.
    static std::uint64_t next_after(Table& root, std::uint64_t at) {
        std::vector<Table*> all;
        positioned(root, all);
        std::uint64_t next = std::numeric_limits<std::uint64_t>::max();
        for (Table* t : all)
            if (t->position_ > at) next = std::min(next, t->position_);
        return next;
    }

    // Gives the new sections places after `after` (or after the anchor of parent).
    static void place_sections(Table* parent, std::vector<Table*> news, std::optional<std::uint64_t> keep) {
        if (news.empty()) return;
        Table* root = root_of(parent);
        if (!root->core_) return;  // placed when the tree joins a document
        // Sections that bring positions from an earlier tree keep their sequence among themselves;
        // those without one follow in tree order.
        std::stable_sort(news.begin(), news.end(), [](Table* a, Table* b) {
            auto key = [](Table* t) { return t->positioned_ ? t->position_ : std::numeric_limits<std::uint64_t>::max(); };
            return key(a) < key(b);
        });
        // The new sections already hang in the tree, so positions from their old place would
        // mislead anchor and next_after. Clearing the flag hides them until they get a new number.
        for (Table* t : news) t->positioned_ = false;
        std::size_t first = 0;
        std::uint64_t after;
        // On a replacement the first new section takes over the old position, and the others
        // follow right behind it.
        if (keep) {
            news[0]->position_ = *keep;
            news[0]->positioned_ = true;
            after = *keep;
            first = 1;
        } else {
            after = anchor(parent);
        }
        const std::uint64_t count = news.size() - first;
        if (count == 0) return;
        std::uint64_t next = next_after(*root, after);
        // Too little room for the new numbers between the neighbours. With after 10, next 14 and
        // three sections, the distance 4 is not above 4, so all are renumbered; with next 15 the
        // step is 1 and they get 11, 12 and 13.
        if (next - after <= count + 1) {
            renumber_sections(*root);
            // Renumbering moved both neighbours, and the section that took the kept position as
            // well, so the bounds are read again.
            after = keep ? news[0]->position_ : anchor(parent);
            next = next_after(*root, after);
        }
        std::uint64_t span = next - after;
        // The step is capped so that sections added at the end, where the span is huge, stay one
        // normal gap apart and do not use up the number range.
        std::uint64_t step = std::min<std::uint64_t>(span / (count + 1), kPositionGap);
        if (step == 0) step = 1;
        std::uint64_t p = after;
        for (std::size_t i = first; i < news.size(); ++i) {
            news[i]->position_ = (p += step);
            news[i]->positioned_ = true;
        }
    }

    // A table without a section of its own that now needs one (it got a key):
    // its header goes before its first sub-table, or after its parent's last.
    static void ensure_section(Table* t) {
        // The root has no parent and needs no header; inline and dotted tables have none. A table
        // already placed returns here too, so calling this repeatedly does no harm.
        if (t->positioned_ || t->inline_ || t->dotted_ || !t->parent_) return;
        Table* root = root_of(t);
        if (!root->core_) return;
        std::vector<Table*> below;
        positioned(*t, below);
        if (below.empty()) {
            place_sections(t->parent_, {t}, std::nullopt);
            return;
        }
        std::uint64_t first = std::numeric_limits<std::uint64_t>::max();
        for (Table* b : below) first = std::min(first, b->position_);
        std::vector<Table*> all;
        positioned(*root, all);
        std::uint64_t prev = 0;
        for (Table* a : all)
            if (a->position_ < first) prev = std::max(prev, a->position_);
        // No whole number lies between the two. After renumbering they are a full gap apart, and
        // the second call finds its middle.
        if (first - prev < 2) {
            renumber_sections(*root);
            ensure_section(t);
            return;
        }
        // The middle leaves room on both sides: between 100 and 104 the header gets 102.
        t->position_ = prev + (first - prev) / 2;
        t->positioned_ = true;
    }

    // Orders for new lines of table t, after its last line in the host.
    static void place_lines(Table* t, const std::vector<Table::Entry*>& news) {
        if (news.empty()) return;
        Table* host = host_of(t);
        // The new lines are already in the tree, but their order is unset or stems from another
        // table, so the searches below must skip them.
        std::unordered_set<const Table::Entry*> fresh(news.begin(), news.end());
        std::vector<Table::Entry*> mine, all;
        lines(*t, mine);
        lines(*host, all);
        auto last_of = [&](const std::vector<Table::Entry*>& v, const Table::Entry** which) {
            std::optional<std::uint64_t> m;
            for (auto* e : v) {
                if (fresh.count(e)) continue;
                if (!m || e->order > *m) {
                    m = e->order;
                    if (which) *which = e;
                }
            }
            return m;
        };
        // A line joins the last line of its own table and only falls back to the end of the host.
        // If the host has "a.x" at order 10 and "b" at 20, a new "a.y" is placed between them and
        // not after "b".
        const Table::Entry* previous = nullptr;
        std::optional<std::uint64_t> a = last_of(mine, &previous);
        if (!a) a = last_of(all, nullptr);
        std::uint64_t after = a.value_or(0);
        auto next_of = [&](std::uint64_t at) {
            std::uint64_t next = std::numeric_limits<std::uint64_t>::max();
            for (auto* e : all)
                if (!fresh.count(e) && e->order > at) next = std::min(next, e->order);
            return next;
        };
        std::uint64_t next = next_of(after);
        const std::uint64_t count = news.size();
        // The same rule as for sections: when the distance is too small, the old lines of the host
        // are spread out in their present sequence, and both bounds are read again.
        if (next - after <= count + 1) {
            std::vector<Table::Entry*> old;
            for (auto* e : all)
                if (!fresh.count(e)) old.push_back(e);
            std::stable_sort(old.begin(), old.end(), [](auto* x, auto* y) { return x->order < y->order; });
            std::uint64_t p = 0;
            for (auto* e : old) e->order = (p += kPositionGap);
            a = last_of(mine, nullptr);
            if (!a) a = last_of(all, nullptr);
            after = a.value_or(0);
            next = next_of(after);
        }
        std::uint64_t step = std::min<std::uint64_t>((next - after) / (count + 1), kPositionGap);
        if (step == 0) step = 1;
        std::uint64_t p = after;
        // New lines take the indentation of the table's last line.
        std::string indent;
        if (host->inline_) {
            indent = " ";
        } else if (previous) {
            // The indentation is what follows the last line break in the leading text: "# note\n
            // " gives two spaces. It comes from a line of this very table, so one without earlier
            // lines starts at the margin.
            const std::string_view lead = previous->leading;
            auto nl = lead.find_last_of('\n');
            std::string_view tail = lead.substr(nl == std::string_view::npos ? 0 : nl + 1);
            if (only_blanks(tail)) indent.assign(tail);
        }
        for (auto* e : news) {
            // Order is replaced in any case, but a line that brings its own leading text keeps it.
            e->order = (p += step);
            if (e->key_text.empty() && e->leading.empty()) e->leading = indent;
        }
        // Comments kept at the end of the body stay above what now follows them.
        if (!host->kept_comments_.empty()) {
            std::optional<std::uint64_t> last_old = last_of(all, nullptr);
            // This applies only if the new lines land behind all old ones. They are moved and then
            // cleared, or the same comments would be written twice.
            if (!last_old || *last_old < news.front()->order) {
                news.front()->leading.insert_front(host->kept_comments_);
                host->kept_comments_.clear();
            }
        }
        // An inline table that was empty until now gets a space at its end to match the one before
        // its first key, as in "{ a = 1 }".
        if (host->inline_ && all.size() == news.size() && host->trailing_.empty()) host->trailing_ = " ";
        // A table that so far existed only through its sub-tables needs a header once it holds a
        // line.
        ensure_section(host);
    }

    // The comment lines above a removed line: the program writes no comments,
    // so they are the user's, and they stay, above the next line of the body
    // (or at its end); only the line itself, with its own trailing comment,
    // goes. Blank lines without a comment go with the line.
    static void keep_comments_above(Table* t, const Table::Entry& gone) {
        // Must run while the entry is still in its table, since its order decides which line comes
        // next. For "# a\n  " the comment with its line break moves on, and the indentation goes
        // with the line.
        std::string_view lead = gone.leading;
        const std::size_t last_newline = lead.rfind('\n');
        if (last_newline == std::string_view::npos) return;
        std::string_view block = lead.substr(0, last_newline + 1);
        if (block.find('#') == std::string_view::npos) return;
        Table* host = host_of(t);
        std::vector<Table::Entry*> all;
        lines(*host, all);
        Table::Entry* next = nullptr;
        for (auto* e : all)
            if (e != &gone && e->order > gone.order && (!next || e->order < next->order)) next = e;
        // Put in front, as the removed line stood above the next one, so its comments come before
        // those already there.
        if (next) next->leading.insert_front(block);
        else host->kept_comments_.insert_front(block);
    }

    // The comment lines above the headers of a removed table and of its
    // sub-tables (or of an array of tables' elements): the user's too, as the
    // program writes no comments. They stay where the removed sections stood,
    // after the body of the section before them (the top level's when none
    // is); blank lines without a comment go with the headers.
    static void keep_section_comments(Table* t, Item& gone) {
        std::vector<Table*> removed;
        if (Table* table = gone.as_table(); table && !table->inline_ && !table->dotted_) {
            Walk::sections(*table, removed, true);
        } else if (auto* a = gone.as_array_of_tables()) {
            for (std::size_t i = 0; i < a->size(); ++i) Walk::sections(a->at(i), removed, true);
        }
        // A section without a position is not written, so it has no place whose comments would
        // need a new home.
        std::erase_if(removed, [](const Table* s) { return !s->positioned_; });
        Table* root = root_of(t);
        if (removed.empty() || !root->core_) return;
        std::stable_sort(removed.begin(), removed.end(), [](Table* a, Table* b) { return a->position_ < b->position_; });
        std::string kept;
        for (const Table* s : removed) {
            // A removed section may hold two kinds of comments: those above its header, and those
            // kept at the end of its body from lines removed earlier. Both are gathered in
            // document order.
            if (s->written_header_) {
                const std::string_view lead = s->header_prefix_;
                const std::size_t last_newline = lead.rfind('\n');
                const std::string_view block =
                    last_newline == std::string_view::npos ? std::string_view() : lead.substr(0, last_newline + 1);
                if (block.find('#') != std::string_view::npos) kept += block;
            }
            kept += std::string_view(s->kept_comments_);
        }
        if (kept.empty()) return;
        std::vector<Table*> all;
        positioned(*root, all);
        const std::unordered_set<const Table*> going(removed.begin(), removed.end());
        // Finds the nearest section before the first removed one, passing over those that go too.
        // The root serves when no other section precedes it.
        Table* before = root;
        for (Table* s : all)
            if (!going.count(s) && s->position_ < removed.front()->position_ &&
                (before == root || s->position_ > before->position_))
                before = s;
        std::string joined(std::string_view(before->kept_comments_));
        joined += kept;
        before->kept_comments_ = joined;
    }

    // Places what an entry newly holds: its line, its sections, its dotted lines.
    static void attach(Table* table, Table::Entry& e, std::optional<std::uint64_t> keep) {
        std::vector<Table::Entry*> new_lines;
        std::vector<Table*> new_sections;
        if (e.item.is_value()) {
            new_lines.push_back(&e);
        } else if (auto* b = std::get_if<Box<Table>>(&e.item.v_)) {
            Table& t = **b;
            t.parent_ = table;
            // Only a dotted table needs new orders for its lines, as they now mix with those of
            // another host. A table with its own section is its own host, so its lines keep
            // theirs.
            if (t.dotted_) lines(t, new_lines);
            Walk::sections(t, new_sections, true);
        } else if (auto* a = e.item.as_array_of_tables()) {
            for (auto& t : a->tables_) {
                t->parent_ = table;
                Walk::sections(*t, new_sections, true);
            }
        }
        for (auto* l : new_lines) l->key_text.clear();  // the written key was relative to another host
        place_sections(table, std::move(new_sections), keep);
        place_lines(table, new_lines);
    }
};

}  // namespace kavex::toml

namespace kavex::toml {

// A table whose header stood in the text cannot be made implicit; the request is ignored. Making
// one explicit gives it a place at once, even if it is empty.
void Table::set_implicit(bool implicit) noexcept {
    if (implicit && written_header_) return;
    implicit_ = implicit;
    if (!implicit) Access::ensure_section(this);
}

// Adds the key or replaces its item. The item may be changed on the way in: an inline table turns
// tables into values, and decor that does not fit the place is reset. The returned reference goes
// stale when this table gains or loses a key.
Item& Table::insert(std::string_view key, Item item) {
    if (inline_) {
        item = to_inline_item(std::move(item));
        if (auto* v = item.as_value()) fit_for_inline(*v);
    } else if (auto* v = item.as_value()) {
        fit_for_line(*v);
    }
    if (auto* b = std::get_if<Box<Table>>(&item.v_)) {
        if (inline_) (*b)->inline_ = true;
        (*b)->aot_element_ = false;
    }
    Entry* e = find(key);
    if (!e) {
        Entry& ne = append_entry(std::string(key), std::move(item));
        Access::attach(this, ne, std::nullopt);
        return ne.item;
    }
    std::optional<std::uint64_t> keep;
    Table* old_table = e->item.as_table();
    Table* new_table = item.as_table();
    // When one section replaces another, the new one stays at the old place and, if it brings no
    // written header, takes over the old header's text with the comments above it. Dotted tables
    // have no header, so they are left out.
    if (old_table && new_table && !old_table->dotted_ && old_table->positioned_ && !new_table->dotted_) {
        keep = old_table->position_;
        if (!new_table->written_header_) {
            new_table->header_prefix_ = old_table->header_prefix_;
            new_table->header_key_ = old_table->header_key_;
            new_table->header_suffix_ = old_table->header_suffix_;
            new_table->header_newline_ = old_table->header_newline_;
            new_table->written_header_ = old_table->written_header_;
        }
    }
    const bool was_value = e->item.is_value();
    // The old table ends here, so old_table must not be used below; whatever was needed from it
    // has been copied above.
    e->item = std::move(item);
    // Replacing a value by a value keeps the line: its order, leading text, key as written and
    // line ending. Any other change starts afresh and is placed anew.
    if (e->item.is_value() && was_value) return e->item;
    e->leading.clear();
    e->key_text.clear();
    e->newline = Newline::Document;
    Access::attach(this, *e, keep);
    return e->item;
}

// The spacing and trailing comment of the old value pass to the new one, unless insert finds that
// they do not fit. With no old value, the decor of the new one counts.
Item& Table::set_keeping_decor(std::string_view key, Value value) {
    if (Value* old = get_value(key)) value.take_decor_from(*old);
    return insert(key, Item(std::move(value)));
}

Table* Table::get_or_insert_table_like(std::string_view key) {
    // Null when the key holds something that is no table, such as a number; the existing item is
    // not replaced.
    if (Item* i = get(key)) return i->as_table_like();
    if (inline_) return insert(key, Item(Value::inline_table())).as_table_like();
    // Implicit, so that a parent of sub-tables writes no bare header of its own.
    Table fresh;
    fresh.implicit_ = true;
    return insert(key, Item(std::move(fresh))).as_table_like();
}

void Table::take_header_decor(const Table& other) {
    header_prefix_ = other.header_prefix_;
    header_key_ = other.header_key_;
    header_suffix_ = other.header_suffix_;
    header_newline_ = other.header_newline_;
    written_header_ = other.written_header_;
}

// Drops whole comment lines above the headers of this table and all sections below it, keeping
// blank lines and indentation: "\n# a\n\n" becomes "\n\n". A comment behind a header on the same
// line stays.
void Table::drop_header_comments() {
    std::vector<Table*> sections;
    Walk::sections(*this, sections, true);
    for (Table* t : sections) {
        const std::string_view lead = t->header_prefix_;
        std::string kept;
        std::size_t from = 0;
        while (from < lead.size()) {
            std::size_t end = lead.find('\n', from);
            end = end == std::string_view::npos ? lead.size() : end + 1;
            const std::string_view line = lead.substr(from, end - from);
            const std::size_t first = line.find_first_not_of(" \t");
            if (first == std::string_view::npos || line[first] != '#') kept += line;
            from = end;
        }
        // Lines are only ever left out, so equal lengths mean that nothing changed.
        if (kept.size() != lead.size()) t->header_prefix_ = kept;
    }
}

std::optional<Item> Table::remove(std::string_view key) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
    if (it == entries_.end()) return std::nullopt;
    // Comments are moved before the entry goes, because order, position and parent links are
    // needed to find their new home. Inline tables skip this.
    if (it->item.is_value() && !inline_) Access::keep_comments_above(this, *it);
    else if (!inline_) Access::keep_section_comments(this, it->item);
    Item out = std::move(it->item);
    entries_.erase(it);
    // Erasing shifts the entries behind the gap, so the numbers in the index would be wrong. The
    // rebuild also drops the index when the count falls below kIndexFrom.
    if (!index_.empty() || entries_.size() >= kIndexFrom) index_rebuild();
    // The item now belongs to the caller; a parent link left behind would tie it to a tree it is
    // no longer part of.
    if (auto* b = std::get_if<Box<Table>>(&out.v_)) (*b)->parent_ = nullptr;
    else if (auto* a = out.as_array_of_tables())
        for (auto& t : a->tables_) t->parent_ = nullptr;
    return out;
}

// --- Document ------------------------------------------------------------------

Document::Document() : core_(std::make_unique<Core>()) {
    // The root is marked as part of a document and as placed, so that sections get positions and
    // the top level counts as the first of them.
    core_->root.core_ = core_.get();
    core_->root.positioned_ = true;
}
Document::~Document() = default;
// Moving hands over the Core without changing its address, so the links inside the tree stay
// valid. The source is left without a Core: assign to it or let it go, but do not call root or
// render on it.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
// Copying a table leaves core_ out, so the new root must be tied to its own Core; otherwise
// sections inserted into the copy would get no position.
Document::Document(const Document& o) : core_(std::make_unique<Core>(*o.core_)) { core_->root.core_ = core_.get(); }
Document& Document::operator=(const Document& o) {
    if (this != &o) *this = Document(o);
    return *this;
}

Table& Document::root() noexcept { return core_->root; }
const Table& Document::root() const noexcept { return core_->root; }
std::string Document::render() const { return Renderer::document(*core_); }

}  // namespace kavex::toml
