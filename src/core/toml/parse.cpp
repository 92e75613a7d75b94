// The TOML 1.0 reader of the format-preserving document. It reads line by
// line at the top and by recursive descent inside values; the descent is
// bounded by kMaxTomlDepth. Every byte ends up in exactly one piece of the
// tree (a decoration, a key as written, a value as written), so the renderer
// can put the text back together.

#include <bit>
#include <cstdint>
#include <cstring>

#include "core/toml/internal.hpp"
#include "core/toml/scalar.hpp"
#include "platform/text_units.hpp"

namespace kavex::toml {

namespace {

// Returns the offset of the first byte of the first ill-formed sequence, or npos when the whole
// text is well formed. The lead byte gives the length and its payload bits, the loop below adds
// six bits for each continuation byte, and the finished code point is then checked for range. The
// offset is that of the lead byte even when a later byte is at fault, so the error points at the
// character.
std::size_t invalid_utf8_at(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        // Runs of ASCII go eight bytes at a time.
        while (n - i >= 8) {
            std::uint64_t w;
            // memcpy reads the word at an unaligned address without undefined behaviour. The mask
            // only asks whether some byte has its top bit set, so byte order does not matter.
            std::memcpy(&w, s.data() + i, 8);
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        char32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return i;
        }
        // Must come before the loop below, which would otherwise read past the end when the text
        // stops inside a character.
        if (i + len > n) return i;
        for (std::size_t k = 1; k < len; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Refuses overlong forms, surrogates and values above U+10FFFF. E0 80 AF gives cp 0x2F,
        // below 0x800, so it fails; ED A0 80 gives 0xD800 and fails too. Two-byte forms need no
        // check, since the leads C0 and C1 were refused above.
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return i;
        i += len;
    }
    return std::string_view::npos;
}

}  // namespace

// One pass with a single cursor, pos_. run() checks the encoding, then document() hands each line
// to header() or key_value_line(). header() picks the table in host_ that later pairs go to; a
// pair is read by keyed_value() and value() and stored by insert_pair(). The reading methods
// return false after fail() has noted a reason, so callers just pass false up. The object serves
// one text and is then dropped.
class Parser {
public:
    // Below kSmallestDocument both pointers stay null and are passed on as such. Otherwise they
    // point into this very object, so a Parser must stay where it was built.
    explicit Parser(std::string_view text) : s_(text) {
        if (text.size() >= json::Arena::kSmallestDocument) {
            pool_ = &pool_store_;
            arena_ = &pool_store_.arena;
        }
    }

    // The whole text is checked for UTF-8 before any line is read, so a bad byte is reported even
    // when a syntax error stands earlier. The rest of the reader relies on this check and takes
    // bytes from 0x80 up as they come.
    Result<Document> run() {
        Document doc;
        // core_ and host_ point into the heap-held Core, not into the local handle. The tree is
        // filled in place, and on failure it goes away with doc.
        core_ = doc.core_.get();
        core_->size_hint = s_.size();
        host_ = &core_->root;
        if (std::size_t bad = invalid_utf8_at(s_); bad != std::string_view::npos) {
            fail(bad, "the text is not UTF-8");
            return std::unexpected(error());
        }
        if (!document()) return std::unexpected(error());
        return doc;
    }

private:
    // A view only: the caller's text has to outlive the reader. The lead, key and suffix views
    // passed between the methods point into it.
    std::string_view s_;
    // The long pieces of a large text go to the arena, in the order they are
    // read: a document is then a few chunks to drop rather than a heap block
    // per piece. The arena lets go of its chunks when the reader ends; each
    // chunk lives on while a piece of it does.
    detail::ArenaPool pool_store_;
    detail::ArenaPool* pool_ = nullptr;
    json::Arena* arena_ = nullptr;
    std::size_t pos_ = 0;
    // host_ is the table that key lines currently go to, the root until the first header.
    // host_depth_ is the number of key parts in that table's header, so the depth limit counts
    // header, key and value nesting together.
    Core* core_ = nullptr;
    Table* host_ = nullptr;
    int host_depth_ = 0;
    // Running counters behind Table::position_ and Entry::order. Each is raised before use, so the
    // first section or line gets one kPositionGap, not zero.
    std::uint64_t sections_ = 0;
    std::uint64_t lines_ = 0;
    std::size_t err_at_ = 0;
    // Null until something fails. error() appends it to a string, so it may be called only after
    // fail() has set it.
    const char* err_ = nullptr;
    // The parts of the last key read, from names_base_ on; the keys of the
    // inline tables inside a value go above those of the key before it.
    std::vector<std::string> names_;
    std::size_t names_base_ = 0;
    std::string& name(std::size_t i) { return names_[names_base_ + i]; }

    // Keeps the first failure only, and returns false so that callers can write `return
    // fail(...)`.
    bool fail(std::size_t at, const char* why) {
        if (!err_) {
            err_at_ = at;
            err_ = why;
        }
        return false;
    }

    // Works out line and column only when needed, by walking the text up to the failure. Lines are
    // counted by line feeds, so CRLF counts once.
    KavexError error() const {
        std::size_t line = 1, line_start = 0;
        const std::size_t at = std::min(err_at_, s_.size());
        for (std::size_t i = 0; i < at; ++i) {
            if (s_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        // Columns count characters, not bytes: continuation bytes are skipped. In "é = = 1" the
        // second "=" is at byte offset 5, but the five bytes before it hold four characters, which
        // gives column 5 rather than 6.
        std::size_t column = 1;
        for (std::size_t i = line_start; i < at; ++i)
            if ((static_cast<unsigned char>(s_[i]) & 0xC0) != 0x80) ++column;
        return KavexError(ErrorCode::CONFIG_AMBIGUOUS, "TOML parse error at line " + std::to_string(line) + ", column " +
                                                           std::to_string(column) + ": " + err_);
    }

    [[nodiscard]] bool at_end() const { return pos_ >= s_.size(); }
    // Gives NUL past the end, so a test for a particular character needs no bounds check. A NUL
    // byte in the text looks the same, so use at_end() to tell the two apart.
    [[nodiscard]] char peek(std::size_t ahead = 0) const {
        return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
    }

    void blanks() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
    }

    // Expects pos_ on the "#" and stops in front of the line ending, which the caller takes. A
    // carriage return without a line feed is not a line ending here and fails as a control
    // character.
    bool comment() {
        ++pos_;  // '#'
        while (pos_ < s_.size()) {
            auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '\n' || (c == '\r' && peek(1) == '\n')) return true;
            if ((c < 0x20 && c != '\t') || c == 0x7f) return fail(pos_, "control character in a comment");
            ++pos_;
        }
        return true;
    }

    // A line ending (or the end of the text); its kind.
    bool line_end(Newline& kind) {
        // The end of the text counts as a line ending of kind None, which lets a last line without
        // a newline through and records that it had none.
        if (at_end()) {
            kind = Newline::None;
            return true;
        }
        if (s_[pos_] == '\n') {
            ++pos_;
            kind = Newline::Lf;
            return true;
        }
        if (s_[pos_] == '\r' && peek(1) == '\n') {
            pos_ += 2;
            kind = Newline::CrLf;
            return true;
        }
        return fail(pos_, "expected the end of the line");
    }

    // Whitespace, comments and line endings inside an array.
    bool gap() {
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\n') {
                ++pos_;
            } else if (c == '\r' && peek(1) == '\n') {
                pos_ += 2;
            } else if (c == '#') {
                // comment() stops on the line ending; the next turn of this loop takes it.
                if (!comment()) return false;
            } else {
                break;
            }
        }
        return true;
    }

    bool document() {
        if (s_.substr(0, 3) == "\xEF\xBB\xBF") {
            core_->bom = "\xEF\xBB\xBF";
            pos_ = 3;
        }
        if (auto nl = s_.find('\n'); nl != std::string_view::npos && nl > 0 && s_[nl - 1] == '\r') core_->newline = "\r\n";
        // Start of the text that no line has claimed yet. Comments and blank lines move pos_ but
        // not this, so the next header or pair receives them with its own indentation as its lead:
        // for "# note\n\n  a = 1" the lead is "# note\n\n  ". What is still pending after the loop
        // becomes the document's trailing text.
        std::size_t pending = pos_;
        Newline ignored;
        while (!at_end()) {
            blanks();
            if (at_end()) break;
            char c = s_[pos_];
            if (c == '#') {
                if (!comment() || !line_end(ignored)) return false;
                continue;
            }
            // A lone carriage return also comes this way and is refused by line_end().
            if (c == '\n' || c == '\r') {
                if (!line_end(ignored)) return false;
                continue;
            }
            std::string_view lead = s_.substr(pending, pos_ - pending);
            if (!(c == '[' ? header(lead) : key_value_line(lead))) return false;
            pending = pos_;
        }
        core_->trailing.assign(s_.substr(pending));
        return true;
    }

    // --- keys -------------------------------------------------------------------

    bool simple_key(std::string& name) {
        const std::size_t start = pos_;
        char c = peek();
        // Needed because the strings in names_ are reused and basic_string() appends to what it is
        // given.
        name.clear();
        // Single-line strings only. With three quotes in a row the first two read as an empty key,
        // and the caller then fails on the third. A quoted empty key is accepted, while an empty
        // bare key is not.
        if (c == '"') return basic_string(name);
        if (c == '\'') return literal_string(name);
        while (pos_ < s_.size() && detail::is_bare_key_char(s_[pos_])) ++pos_;
        if (pos_ == start) return fail(pos_, "expected a key");
        name.assign(s_.substr(start, pos_ - start));
        return true;
    }

    // A dotted key with the blanks around its parts; the decoded parts go to
    // name(0) to name(count - 1).
    bool key(std::size_t& count, bool leading_blanks) {
        count = 0;
        if (leading_blanks) blanks();
        while (true) {
            // Grows only when a key has more parts than any slot so far, which keeps the room of
            // earlier strings. Growing may move the strings, so no reference from name() may be
            // held across a call to key().
            if (names_base_ + count == names_.size()) names_.emplace_back();
            if (!simple_key(name(count))) return false;
            ++count;
            // The blanks after the last part are taken as well, so the key as written reaches
            // right up to "=", "]" or the end.
            blanks();
            if (count > static_cast<std::size_t>(kMaxTomlDepth)) return fail(pos_, "keys nested too deeply");
            if (peek() != '.') return true;
            ++pos_;
            blanks();
        }
    }

public:
    // The parts of a key as written, decoded; false when the text is not one key.
    static bool decode_key(std::string_view text, std::vector<std::string>& names, std::size_t& count) {
        Parser p(text);
        // The caller's strings are lent to the reader and handed back below even on failure, so
        // their room survives from call to call. at_end() then refuses leftovers: "a b" reads the
        // key a and stops at b.
        p.names_.swap(names);
        const bool ok = p.key(count, true) && p.at_end();
        names.swap(p.names_);
        return ok;
    }

private:
    // Null for entries holding a value or an array of tables. A table written as {...} lives
    // inside a Value and so gives null too, but a table made by dotted keys inside one is boxed
    // and does come back, with inline_ set.
    static Table* table_of(Table::Entry& e) {
        auto* b = std::get_if<Box<Table>>(&e.item.v_);
        return b ? b->get() : nullptr;
    }

    // Builds the table inside its new entry. The entries of the parent may move as it grows, but
    // the table sits on the heap behind its Box, so pointers such as host_ and parent_ stay valid.
    Table* new_child(Table* parent, std::string name) {
        Table::Entry& e = parent->append_key(std::move(name), pool_);
        Table* t = e.item.v_.emplace<Box<Table>>(Box<Table>(detail::Owned<Table>::make(arena_))).get();
        t->parent_ = parent;
        return t;
    }

    // --- headers ----------------------------------------------------------------

    bool header(std::string_view lead) {
        // The whole line is read before the tree is touched, so syntax errors come before errors
        // about the path. The latter are reported at this offset, the opening bracket.
        const std::size_t at = pos_;
        const bool aot = peek(1) == '[';
        pos_ += aot ? 2 : 1;
        const std::size_t key_start = pos_;
        std::size_t count;
        if (!key(count, true)) return false;
        std::string_view key_text = s_.substr(key_start, pos_ - key_start);
        if (aot ? !(peek() == ']' && peek(1) == ']') : peek() != ']')
            return fail(pos_, aot ? "expected \"]]\" after the key" : "expected \"]\" after the key");
        pos_ += aot ? 2 : 1;
        std::size_t suffix_start = pos_;
        blanks();
        if (peek() == '#' && !comment()) return false;
        std::string_view suffix = s_.substr(suffix_start, pos_ - suffix_start);
        Newline nl;
        if (!line_end(nl)) return false;

        Table* t = &core_->root;
        // Walks to the parent of the last key part, making implicit tables for names not seen yet.
        // With "[a.b]" in an empty document, a is made here as implicit and b further down as the
        // table itself.
        for (std::size_t i = 0; i + 1 < count; ++i) {
            Table::Entry* e = t->find(name(i));
            if (!e) {
                t = new_child(t, name(i));
                t->implicit_ = true;
            } else if (Table* c = table_of(*e); c && !c->inline_) {
                t = c;
            } else if (auto* a = e->item.as_array_of_tables()) {
                // A path through an array of tables means its latest element: after two [[a]]
                // headers, [a.b] puts b in the second. back() needs a non-empty array, which holds
                // because an array made below gets its first element at once.
                t = a->tables_.back().get();
            } else {
                return fail(at, "a key on the way to this table already holds a value");
            }
        }
        // Refers into names_, which is fine since no further key is read before this method
        // returns.
        const std::string& last = name(count - 1);
        Table::Entry* e = t->find(last);
        Table* table;
        if (aot) {
            if (!e) {
                e = &t->append_entry(last, Item(ArrayOfTables()));
            } else if (!e->item.is_array_of_tables()) {
                return fail(at, "this array of tables is already defined as something else");
            }
            auto* a = e->item.as_array_of_tables();
            a->tables_.push_back(Box<Table>(detail::Owned<Table>::make(arena_)));
            table = a->tables_.back().get();
            table->aot_element_ = true;
            // The parent is the table holding the array, as the array itself is not a table.
            table->parent_ = t;
        } else if (!e) {
            table = new_child(t, last);
        } else if (Table* c = table_of(*e); c && c->implicit_ && !c->dotted_ && !c->inline_ && !c->written_header_) {
            // The table was so far only named on the way to others, as a is by "[a.b]" before
            // "[a]". Clearing implicit_ makes a second "[a]" fail in the branch below, as does a
            // table made by dotted keys.
            table = c;
            table->implicit_ = false;
        } else {
            return fail(at, "this table is already defined");
        }
        table->written_header_ = true;
        table->header_prefix_.assign(lead, arena_);
        table->header_key_.assign(key_text, arena_);
        table->header_suffix_.assign(suffix, arena_);
        table->header_newline_ = nl;
        table->positioned_ = true;
        // The third section gets 3 * 2^24 = 50331648, with room before and after it. Implicit
        // tables get no place here and stay unpositioned.
        table->position_ = ++sections_ * kPositionGap;
        host_ = table;
        host_depth_ = static_cast<int>(count);
        return true;
    }

    // --- key/value pairs ----------------------------------------------------------

    bool insert_pair(Table* t, std::size_t count, std::string_view key_text, Value&& v, std::string_view lead, Newline nl,
                     std::size_t at) {
        // Uses name(0) to name(count - 1), which must still hold this pair's key: keyed_value()
        // has put names_base_ back by now. `at` is the start of the key, where errors about it are
        // reported.
        for (std::size_t i = 0; i + 1 < count; ++i) {
            Table::Entry* e = t->find(name(i));
            if (!e) {
                Table* c = new_child(t, name(i));
                c->dotted_ = true;
                // Passed down so that each level under an inline table is marked inline as well.
                c->inline_ = t->inline_;
                t = c;
                continue;
            }
            Table* c = table_of(*e);
            // Dotted keys may go on adding to a table that dotted keys made: `a.b = 1`, then `a.c
            // = 2`.
            if (c && c->dotted_) {
                t = c;
            } else if (c && c->implicit_ && !c->written_header_ && !c->inline_) {
                // A table so far only named by the headers of its sub-tables.
                c->implicit_ = false;
                // After "[a.b.c]" and "[a]", the line `b.x = 1` finds b implicit and turns it
                // dotted. From then on header() refuses "[a.b]", while a further `b.y = 2` goes
                // through the branch above.
                c->dotted_ = true;
                t = c;
            } else if (c) {
                return fail(at, "dotted keys cannot add to a table defined elsewhere");
            } else {
                return fail(at, "a key on the way already holds a value");
            }
        }
        // Any entry counts, a table or an array of tables as well as a value.
        if (t->find(name(count - 1))) return fail(at, "duplicate key");
        // Built where it stays: a value is large, and each move costs.
        // Inline tables mostly hold a key or two.
        Table::Entry& e = t->append_key(name(count - 1), pool_, t->inline_ ? 2 : 4);
        e.item.v_.emplace<Value>(std::move(v));
        e.leading.assign(lead, arena_);
        e.key_text.assign(key_text, arena_);
        e.newline = nl;
        // Inner pairs are stored before the pair that holds them: in `a = {b = 1}` as the first
        // line, b gets one gap and a gets two. Only the order within one host matters, and there
        // it rises with the text.
        e.order = ++lines_ * kPositionGap;
        return true;
    }

    // Values that hold inline tables read keys of their own: above the key
    // before them, which stays as it is meanwhile.
    [[nodiscard]] bool nested_value_ahead() const { return peek() == '{' || peek() == '['; }

    // A key, "=" and the value with the blanks before it (its prefix), at a
    // table line or inside an inline table; `key_text` is the key as written.
    bool keyed_value(std::size_t& count, std::string_view& key_text, Value& v, int depth) {
        const std::size_t at = pos_;
        if (!key(count, false)) return false;
        key_text = s_.substr(at, pos_ - at);
        if (peek() != '=') return fail(pos_, "expected \"=\" after the key");
        ++pos_;
        std::size_t prefix_start = pos_;
        blanks();
        std::size_t value_start = pos_;
        // Shifts the base so that inner keys do not overwrite this one. For `a.b = {c = 1}` count
        // is 2, c goes to names_[2], and once the base is back name(0) and name(1) are a and b
        // again. Scalars read no keys and need no shift.
        const std::size_t above = nested_value_ahead() ? count : 0;
        names_base_ += above;
        // Each key part counts as one level: `a.b = [...]` under "[t]" starts its array at depth 1
        // + 2 = 3.
        const bool read = value(v, depth + static_cast<int>(count));
        names_base_ -= above;
        if (!read) return false;
        // Replaces the single blank that a new Value starts with, so `a=1` keeps an empty prefix.
        v.prefix_.assign(s_.substr(prefix_start, value_start - prefix_start), arena_);
        return true;
    }

    bool key_value_line(std::string_view lead) {
        const std::size_t at = pos_;
        std::size_t count;
        std::string_view key_text;
        Value v;
        if (!keyed_value(count, key_text, v, host_depth_)) return false;
        // Blanks and comment after the value belong to the value; the line ending is kept apart,
        // in the entry.
        std::size_t suffix_start = pos_;
        blanks();
        if (peek() == '#' && !comment()) return false;
        v.suffix_.assign(s_.substr(suffix_start, pos_ - suffix_start), arena_);
        Newline nl;
        // Gives a clearer reason than line_end() would. A carriage return is let through, and
        // line_end() decides whether a line feed follows.
        if (!at_end() && s_[pos_] != '\n' && s_[pos_] != '\r') return fail(pos_, "expected the end of the line after a value");
        if (!line_end(nl)) return false;
        return insert_pair(host_, count, key_text, std::move(v), lead, nl, at);
    }

    // --- values -------------------------------------------------------------------

    bool value(Value& v, int depth) {
        // Each nested container comes back through here with a greater depth, so this one test
        // bounds the recursion. Depth 256 still passes, 257 fails.
        if (depth > kMaxTomlDepth) return fail(pos_, "values nested too deeply");
        if (at_end()) return fail(pos_, "expected a value");
        const std::size_t start = pos_;
        switch (s_[pos_]) {
            case '"':
                v.type_ = ValueType::String;
                // Two quotes alone are an empty string; only a third one opens the multi-line
                // form.
                if (peek(1) == '"' && peek(2) == '"') {
                    if (!multiline_string('"', v.str_)) return false;
                } else if (!basic_string(v.str_)) {
                    return false;
                }
                v.repr_.assign(s_.substr(start, pos_ - start), arena_);
                return true;
            case '\'':
                v.type_ = ValueType::String;
                if (peek(1) == '\'' && peek(2) == '\'') {
                    if (!multiline_string('\'', v.str_)) return false;
                } else if (!literal_string(v.str_)) {
                    return false;
                }
                v.repr_.assign(s_.substr(start, pos_ - start), arena_);
                return true;
            // Containers have no text of their own. array() later keeps what stands before its "]"
            // in this field, and for an inline table it stays empty.
            case '[': v.repr_.clear(); return array(v, depth);
            case '{': v.repr_.clear(); return inline_table(v, depth);
            default: break;
        }
        while (pos_ < s_.size() && detail::is_bare_value_char(s_[pos_])) ++pos_;
        // "1979-05-27 07:32:00": the space between date and time belongs to the value.
        if (pos_ - start == 10 && s_[start + 4] == '-' && s_[start + 7] == '-' && detail::space_starts_time(s_.substr(pos_))) {
            // Only after exactly ten characters, the length of a date, is the space taken, and
            // only if space_starts_time() accepts what follows. Otherwise the space stays outside
            // the token and goes to the value's suffix.
            ++pos_;
            while (pos_ < s_.size() && detail::is_bare_value_char(s_[pos_])) ++pos_;
        }
        std::string_view token = s_.substr(start, pos_ - start);
        detail::Scalar sc;
        // A null result means success; otherwise it is the reason, reported at the start of the
        // token.
        if (const char* why = detail::read_bare_scalar(token, sc)) return fail(start, why);
        v.type_ = sc.type;
        // Floats share the integer field as raw bits, so num_ may only be read with type_ in hand.
        v.num_ = sc.type == ValueType::Float ? std::bit_cast<std::int64_t>(sc.floating) : sc.integer;
        v.bool_ = sc.boolean;
        v.str_ = std::move(sc.datetime);
        v.repr_.assign(token, arena_);
        return true;
    }

    // Gaps are handed out so that each byte is kept once: before an element in its prefix, before
    // a comma in the element's suffix, before "]" in the array's repr_. For "[1, 2 ]" the second
    // element has prefix " " and an empty suffix, and repr_ is " ".
    bool array(Value& v, int depth) {
        v.type_ = ValueType::Array;
        ++pos_;
        bool after_comma = false;
        while (true) {
            std::size_t gap_start = pos_;
            if (!gap()) return false;
            // Reached with "]" only in an empty array or right after a comma, and after_comma
            // tells the two apart.
            if (peek() == ']' && !at_end()) {
                v.repr_.assign(s_.substr(gap_start, pos_ - gap_start), arena_);
                v.trailing_comma_ = after_comma;
                ++pos_;
                return true;
            }
            std::size_t value_start = pos_;
            Value el;
            if (!value(el, depth + 1)) return false;
            el.prefix_.assign(s_.substr(gap_start, value_start - gap_start), arena_);
            std::size_t suffix_start = pos_;
            if (!gap()) return false;
            if (peek() == ',' && !at_end()) {
                el.suffix_.assign(s_.substr(suffix_start, pos_ - suffix_start), arena_);
                ++pos_;
                v.elements_.push_back(std::move(el));
                after_comma = true;
                continue;
            }
            if (peek() == ']' && !at_end()) {
                // The gap after the last element goes to the array on the next line; left on the
                // element too, it would be written twice.
                el.suffix_.clear();
                v.repr_.assign(s_.substr(suffix_start, pos_ - suffix_start), arena_);
                v.elements_.push_back(std::move(el));
                ++pos_;
                return true;
            }
            return fail(pos_, "expected \",\" or \"]\" in an array");
        }
    }

    // Works as array() does, but only blanks may stand between the parts, so a line ending or
    // comment there fails. The table keeps the gap before "}" in trailing_, and the last member's
    // suffix stays empty.
    bool inline_table(Value& v, int depth) {
        v.type_ = ValueType::InlineTable;
        v.table_ = detail::Owned<Table>::make(arena_);
        Table* t = v.table_.get();
        t->inline_ = true;
        ++pos_;
        std::size_t lead_start = pos_;
        blanks();
        if (peek() == '}' && !at_end()) {
            t->trailing_.assign(s_.substr(lead_start, pos_ - lead_start), arena_);
            ++pos_;
            return true;
        }
        while (true) {
            const std::size_t at = pos_;
            std::string_view lead = s_.substr(lead_start, pos_ - lead_start);
            std::size_t count;
            std::string_view key_text;
            Value el;
            // The depth is passed unchanged, since keyed_value() adds the number of key parts, at
            // least one.
            if (!keyed_value(count, key_text, el, depth)) return false;
            std::size_t suffix_start = pos_;
            blanks();
            if (peek() == ',' && !at_end()) {
                el.suffix_.assign(s_.substr(suffix_start, pos_ - suffix_start), arena_);
                if (!insert_pair(t, count, key_text, std::move(el), lead, Newline::None, at)) return false;
                ++pos_;
                // The next member's lead begins right after the comma and so holds the blanks
                // before its key.
                lead_start = pos_;
                blanks();
                if (peek() == '}') return fail(pos_, "an inline table may not end with a comma");
                continue;
            }
            if (peek() == '}' && !at_end()) {
                t->trailing_.assign(s_.substr(suffix_start, pos_ - suffix_start), arena_);
                if (!insert_pair(t, count, key_text, std::move(el), lead, Newline::None, at)) return false;
                ++pos_;
                return true;
            }
            return fail(pos_, "expected \",\" or \"}\" in an inline table");
        }
    }

    // --- strings ------------------------------------------------------------------

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Expects pos_ on the backslash and appends the decoded character. At the end of the text
    // peek() gives NUL, which ends in the default case.
    bool escape(std::string& out) {
        const std::size_t at = pos_;
        ++pos_;  // backslash
        char c = peek();
        ++pos_;
        switch (c) {
            case 'b': out += '\b'; return true;
            case 't': out += '\t'; return true;
            case 'n': out += '\n'; return true;
            case 'f': out += '\f'; return true;
            case 'r': out += '\r'; return true;
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case 'u':
            case 'U': {
                int digits = c == 'u' ? 4 : 8;
                char32_t cp = 0;
                for (int i = 0; i < digits; ++i) {
                    int h = hex_value(peek());
                    // Also catches an escape cut off by the end of the text, where peek() gives
                    // NUL. Eight hex digits just fit into 32 bits, so cp cannot overflow before
                    // the range check.
                    if (h < 0) return fail(at, "invalid unicode escape");
                    cp = cp * 16 + static_cast<char32_t>(h);
                    ++pos_;
                }
                if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail(at, "invalid unicode escape");
                platform::append_utf8(out, cp);
                return true;
            }
            default: return fail(at, "invalid escape in a string");
        }
    }

    // Takes an unsigned char on purpose: as negative chars, the bytes from 0x80 up would count as
    // control characters.
    static bool control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

    // Appends to out, which the caller passes in empty. A line feed is a control character here,
    // so a string left open on its line fails there.
    bool basic_string(std::string& out) {
        ++pos_;
        while (true) {
            if (at_end()) return fail(pos_, "unterminated string");
            auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c == '\\') {
                if (!escape(out)) return false;
                continue;
            }
            if (control(c)) return fail(pos_, "control character in a string");
            // Copy the run of plain characters at once.
            std::size_t run = pos_ + 1;
            // The current character is known to be plain, so the run starts with at least one byte
            // and the outer loop always moves on.
            while (run < s_.size()) {
                auto d = static_cast<unsigned char>(s_[run]);
                if (d == '"' || d == '\\' || control(d)) break;
                ++run;
            }
            out.append(s_.substr(pos_, run - pos_));
            pos_ = run;
        }
    }

    bool literal_string(std::string& out) {
        ++pos_;
        std::size_t start = pos_;
        while (true) {
            if (at_end()) return fail(pos_, "unterminated string");
            auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '\'') break;
            if (control(c)) return fail(pos_, "control character in a string");
            ++pos_;
        }
        out.assign(s_.substr(start, pos_ - start));
        ++pos_;
        return true;
    }

    // After the opening quotes: a line ending right there is not part of the text.
    void skip_first_newline() {
        // Takes one line ending only; a second one right after it is part of the text.
        if (peek() == '\n') ++pos_;
        else if (peek() == '\r' && peek(1) == '\n') pos_ += 2;
    }

    // At a run of the quote character: true when it closes the string.
    bool closing_quotes(char q, std::string& out, bool& closed) {
        std::size_t run = 0;
        while (peek(run) == q && pos_ + run < s_.size()) ++run;
        // One or two quotes are plain text. From three on the string closes, and up to two extra
        // quotes in front belong to it: five in a row add two to the text. The result is false
        // only on error; `closed` carries the answer.
        if (run < 3) {
            out.append(run, q);
            pos_ += run;
            closed = false;
            return true;
        }
        if (run > 5) return fail(pos_, "too many quotes at the end of a string");
        out.append(run - 3, q);
        pos_ += run;
        closed = true;
        return true;
    }

    // """basic""" (with escapes) or '''literal''' text over several lines.
    bool multiline_string(char quote, std::string& out) {
        pos_ += 3;
        skip_first_newline();
        while (true) {
            if (at_end()) return fail(pos_, "unterminated string");
            auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == static_cast<unsigned char>(quote)) {
                bool closed;
                if (!closing_quotes(quote, out, closed)) return false;
                if (closed) return true;
                continue;
            }
            if (c == '\\' && quote == '"') {
                // The line-ending test goes first, because escape() would refuse a backslash
                // before a blank or a line ending.
                if (!line_ending_backslash() && !escape(out)) return false;
                continue;
            }
            if (c == '\n') {
                out += '\n';
                ++pos_;
                continue;
            }
            // Only the decoded string gets the plain line feed; value() copies the text as
            // written, CRLF included, into repr_.
            if (c == '\r' && peek(1) == '\n') {
                out += '\n';  // read as a line feed, as other readers do
                pos_ += 2;
                continue;
            }
            if (control(c)) return fail(pos_, "control character in a string");
            out += static_cast<char>(c);
            ++pos_;
        }
    }

    // A backslash at the end of a line trims the line ending and the
    // whitespace that follows; false when the backslash is an escape.
    bool line_ending_backslash() {
        // Looks ahead without moving pos_, so that on false escape() still finds the backslash
        // under it.
        std::size_t k = pos_ + 1;
        while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t')) ++k;
        if (!(k < s_.size() && (s_[k] == '\n' || (s_[k] == '\r' && k + 1 < s_.size() && s_[k + 1] == '\n')))) return false;
        pos_ = k;
        // Goes on over blank lines and indentation up to the next visible character: "a\", an
        // empty line and "   b" read as "ab".
        while (pos_ < s_.size()) {
            char d = s_[pos_];
            if (d == ' ' || d == '\t' || d == '\n') ++pos_;
            else if (d == '\r' && peek(1) == '\n') pos_ += 2;
            else break;
        }
        return true;
    }
};

Result<Document> parse_document(std::string_view text) { return Parser(text).run(); }

// The way in for code outside this file, as Parser is defined only here.
bool decode_written_key(std::string_view text, std::vector<std::string>& names, std::size_t& count) {
    return Parser::decode_key(text, names, count);
}

}  // namespace kavex::toml
