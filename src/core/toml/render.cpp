// Writing a document back: sections in the order of their places, the lines of
// each section (its own keys and those of its dotted sub-tables) in the order of
// theirs, every piece with the bytes it was read with. Keys whose written form
// no longer names where they stand (a moved or copied table) are written anew.

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "core/toml/internal.hpp"
#include "core/toml/scalar.hpp"

namespace kavex::toml {

namespace {

using Path = std::vector<const std::string*>;
using PathView = std::span<const std::string* const>;

}  // namespace

struct RenderWalk {
    std::string& out;
    const std::string& nl;
    bool alone = false;  // one table on its own: sub-tables in dotted form
    std::size_t base = 0;  // where the lines begin (after a byte-order mark)

    struct Line {
        std::uint64_t order;
        const Table::Entry* entry;
        std::size_t chain;
    };
    struct Unit {
        std::uint64_t position;
        const Table* table;
        std::size_t path_at;  // the path: path_len names in paths from path_at
        std::size_t path_len;
        const ArrayOfTables* aot_inline = nullptr;  // alone: an array of tables written as one line
        const std::string* aot_key = nullptr;
    };
    // The paths of all units, one after the other: a path each would cost an
    // allocation per section.
    std::vector<const std::string*> paths;
    PathView path_of(const Unit& u) const { return PathView(paths).subspan(u.path_at, u.path_len); }

    // The lines of one body and the key paths of its dotted tables, kept per
    // depth of nested inline tables and reused, so that rendering allocates
    // next to nothing after the first section.
    struct Scratch {
        std::vector<Line> lines;
        std::vector<Path> chains;
        std::size_t chains_used = 0;
    };
    std::vector<std::unique_ptr<Scratch>> scratch;
    std::size_t depth = 0;
    // Decoded parts of quoted keys.
    std::vector<std::string> decoded;

    Scratch& enter() {
        if (depth == scratch.size()) scratch.push_back(std::make_unique<Scratch>());
        Scratch& s = *scratch[depth++];
        s.lines.clear();
        if (s.chains.empty()) s.chains.emplace_back();
        s.chains[0].clear();
        s.chains_used = 1;
        return s;
    }
    void leave() { --depth; }

    void newline(Newline n) {
        switch (n) {
            case Newline::Document: out += nl; break;
            case Newline::Lf: out += '\n'; break;
            case Newline::CrLf: out += "\r\n"; break;
            case Newline::None: break;
        }
    }

    void line_start() {
        if (out.size() > base && out.back() != '\n') out += nl;
    }

    static std::string_view trim_blanks(std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
    }

    // Whether a key as written still names the path (chain, then last when given).
    bool names_match(std::string_view text, PathView chain, const std::string* last) {
        if (text.empty()) return false;
        const std::size_t n = chain.size() + (last ? 1 : 0);
        auto name = [&](std::size_t i) -> const std::string& { return i < chain.size() ? *chain[i] : *last; };
        // Most keys are one bare name: the text is that name between blanks.
        if (n == 1) {
            const std::string_view bare = trim_blanks(text);
            if (!bare.empty() && bare == name(0)) {
                bool ok = true;
                for (char c : bare) ok &= detail::is_bare_key_char(c);
                if (ok) return true;
            }
        }
        // A plain loop: find_first_of makes a call for every byte.
        if (std::none_of(text.begin(), text.end(), [](char c) { return c == '"' || c == '\''; })) {
            // Bare parts only: split at the dots, no decoding needed.
            std::size_t i = 0;
            while (true) {
                std::size_t dot = text.find('.');
                if (i == n || trim_blanks(text.substr(0, dot)) != name(i)) return false;
                ++i;
                if (dot == std::string_view::npos) return i == n;
                text.remove_prefix(dot + 1);
            }
        }
        std::size_t count = 0;
        if (!decode_written_key(text, decoded, count) || count != n) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (decoded[i] != name(i)) return false;
        return true;
    }

    void fresh_key(PathView names, std::size_t from) {
        for (std::size_t i = from; i < names.size(); ++i) {
            if (i > from) out += '.';
            out += key_repr(*names[i]);
        }
    }

    // The key of a line; `outer` names the tables above its host (alone mode).
    void line_key(const Table::Entry& e, PathView chain, PathView outer) {
        if (!outer.empty()) {
            fresh_key(outer, 0);
            out += '.';
        }
        if (names_match(e.key_text, chain, &e.key)) {
            out += e.key_text;
        } else {
            if (!chain.empty()) {
                fresh_key(chain, 0);
                out += '.';
            }
            out += key_repr(e.key);
            out += ' ';
        }
    }

    void gather(const Table& t, Scratch& s, std::size_t chain) {
        for (const auto& e : t.entries_) {
            if (e.item.is_value()) {
                s.lines.push_back({e.order, &e, chain});
            } else if (auto* b = std::get_if<Box<Table>>(&e.item.v_); b && (*b)->dotted_) {
                if (s.chains_used == s.chains.size()) s.chains.emplace_back();
                const std::size_t mine = s.chains_used++;
                s.chains[mine].assign(s.chains[chain].begin(), s.chains[chain].end());
                s.chains[mine].push_back(&e.key);
                // A dotted table with nothing left in it would vanish: it is written as {}.
                if ((*b)->entries_.empty())
                    s.lines.push_back({std::numeric_limits<std::uint64_t>::max(), nullptr, mine});
                else
                    gather(**b, s, mine);
            }
        }
    }

    static void sort_lines(std::vector<Line>& lines) {
        auto by_order = [](const Line& a, const Line& b) { return a.order < b.order; };
        if (!std::is_sorted(lines.begin(), lines.end(), by_order)) std::stable_sort(lines.begin(), lines.end(), by_order);
    }

    // Whether some table below has a section of its own.
    static bool has_sections(const Table& t) {
        for (const auto& e : t.entries_) {
            if (auto* b = std::get_if<Box<Table>>(&e.item.v_)) {
                if (!(*b)->inline_ && (!(*b)->dotted_ || has_sections(**b))) return true;
            } else if (auto* a = e.item.as_array_of_tables(); a && !a->empty()) {
                return true;
            }
        }
        return false;
    }

    void empty_table_line(PathView chain, PathView outer) {
        if (!outer.empty()) {
            fresh_key(outer, 0);
            out += '.';
        }
        fresh_key(chain, 0);
        out += " = {}";
    }

    // Whether the body of the table writes anything: a value, or an emptied dotted table.
    static bool has_body(const Table& t) {
        for (const auto& e : t.entries_) {
            if (e.item.is_value()) return true;
            if (auto* b = std::get_if<Box<Table>>(&e.item.v_); b && (*b)->dotted_ && ((*b)->entries_.empty() || has_body(**b)))
                return true;
        }
        return false;
    }

    void body(const Table& host, PathView outer) {
        Scratch& s = enter();
        const std::vector<Line>& lines = s.lines;
        const std::vector<Path>& chains = s.chains;
        gather(host, s, 0);
        sort_lines(s.lines);
        for (const auto& l : lines) {
            line_start();
            if (!l.entry) {
                empty_table_line(chains[l.chain], outer);
                out += nl;
                continue;
            }
            out += l.entry->leading;
            line_key(*l.entry, chains[l.chain], outer);
            out += '=';
            value(*l.entry->item.as_value());
            newline(l.entry->newline);
        }
        leave();
        if (!host.kept_comments_.empty()) {
            line_start();
            out += host.kept_comments_;
        }
    }

    void inline_body(const Table& t) {
        Scratch& s = enter();
        const std::vector<Line>& lines = s.lines;
        const std::vector<Path>& chains = s.chains;
        gather(t, s, 0);
        sort_lines(s.lines);
        out += '{';
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) out += ',';
            if (!lines[i].entry) {
                out += ' ';
                empty_table_line(chains[lines[i].chain], {});
                continue;
            }
            out += lines[i].entry->leading;
            line_key(*lines[i].entry, chains[lines[i].chain], {});
            out += '=';
            value(*lines[i].entry->item.as_value());
        }
        leave();
        out += t.trailing_;
        out += '}';
    }

    void value(const Value& v) {
        out += v.prefix_;
        value_body(v);
        out += v.suffix_;
    }

    void value_body(const Value& v) {
        switch (v.type_) {
            case ValueType::Array:
                out += '[';
                for (std::size_t i = 0; i < v.elements_.size(); ++i) {
                    value(v.elements_[i]);
                    if (i + 1 < v.elements_.size() || v.trailing_comma_) out += ',';
                }
                out += v.repr_;  // what stands before the "]"
                out += ']';
                break;
            case ValueType::InlineTable: inline_body(*v.table_); break;
            default: out += v.repr_;
        }
    }

    Unit unit(std::uint64_t position, const Table* table, const Path& path, std::size_t len) {
        const std::size_t at = paths.size();
        paths.insert(paths.end(), path.begin(), path.begin() + static_cast<std::ptrdiff_t>(len));
        return Unit{position, table, at, len};
    }

    static std::uint64_t place_of(const Table& t) {
        return t.positioned_ ? t.position_ : std::numeric_limits<std::uint64_t>::max();
    }

    void collect(const Table& t, Path& path, std::vector<Unit>& units) {
        for (const auto& e : t.entries_) {
            if (auto* b = std::get_if<Box<Table>>(&e.item.v_)) {
                const Table& c = **b;
                if (c.inline_) continue;
                path.push_back(&e.key);
                if (!c.dotted_) units.push_back(unit(place_of(c), &c, path, path.size()));
                collect(c, path, units);
                path.pop_back();
            } else if (auto* a = e.item.as_array_of_tables()) {
                path.push_back(&e.key);
                if (alone) {
                    std::uint64_t first = std::numeric_limits<std::uint64_t>::max();
                    for (const auto& el : a->tables_)
                        if (el->positioned_) first = std::min(first, el->position_);
                    Unit u = unit(first, nullptr, path, path.size() - 1);
                    u.aot_inline = a;
                    u.aot_key = &e.key;
                    units.push_back(u);
                } else {
                    for (const auto& el : a->tables_) {
                        units.push_back(unit(place_of(*el), el.get(), path, path.size()));
                        collect(*el, path, units);
                    }
                }
                path.pop_back();
            }
        }
    }

    void header(const Unit& u) {
        const Table& t = *u.table;
        line_start();
        if (t.written_header_) out += t.header_prefix_;
        else if (out.size() > base) out += nl;  // a blank line before a new section
        out += t.aot_element_ ? "[[" : "[";
        if (names_match(t.header_key_, path_of(u), nullptr)) {
            out += t.header_key_;
        } else {
            fresh_key(path_of(u), 0);
        }
        out += t.aot_element_ ? "]]" : "]";
        if (t.written_header_) out += t.header_suffix_;
        newline(t.written_header_ ? t.header_newline_ : Newline::Document);
    }

    void sections(const Table& top) {
        std::vector<Unit> units;
        Path path;
        collect(top, path, units);
        auto by_position = [](const Unit& a, const Unit& b) { return a.position < b.position; };
        if (!std::is_sorted(units.begin(), units.end(), by_position))
            std::stable_sort(units.begin(), units.end(), by_position);
        body(top, {});
        for (const auto& u : units) {
            if (alone) {
                if (u.aot_inline) {
                    line_start();
                    fresh_key(path_of(u), 0);
                    if (u.path_len != 0) out += '.';
                    out += key_repr(*u.aot_key);
                    out += " = [";
                    for (std::size_t i = 0; i < u.aot_inline->size(); ++i) {
                        if (i) out += ", ";
                        value_body(to_inline_value(u.aot_inline->at(i)));
                    }
                    out += ']';
                    out += nl;
                } else if (u.table->entries_.empty()) {
                    // An empty table would vanish from dotted lines: keep it as {}.
                    line_start();
                    fresh_key(path_of(u), 0);
                    out += " = {}";
                    out += nl;
                } else {
                    body(*u.table, path_of(u));
                }
                continue;
            }
            // An implicit table writes its header once it has keys, or when
            // nothing below it would name it any more.
            if (u.table->aot_element_ || !u.table->implicit_ || has_body(*u.table) || !has_sections(*u.table))
                header(u);
            body(*u.table, {});
        }
    }
};

std::string Renderer::document(const Core& core) {
    std::string out;
    out.reserve(core.size_hint + core.size_hint / 8 + 256);
    out += core.bom;
    RenderWalk w{out, core.newline};
    w.base = out.size();
    w.sections(core.root);
    out += core.trailing;
    return out;
}

std::string Renderer::value_alone(const Value& value) {
    std::string out;
    static const std::string nl = "\n";
    RenderWalk w{out, nl};
    w.value(value);
    return out;
}

std::string Renderer::item_alone(const Item& item) {
    std::string out;
    static const std::string nl = "\n";
    RenderWalk w{out, nl, true};
    if (const Value* v = item.as_value()) {
        w.value(*v);
    } else if (const Table* t = item.as_table_like()) {
        w.sections(*t);
    } else if (const ArrayOfTables* a = item.as_array_of_tables()) {
        out += " [";
        for (std::size_t i = 0; i < a->size(); ++i) {
            if (i) out += ", ";
            w.value_body(to_inline_value(a->at(i)));
        }
        out += ']';
    }
    return out;
}

}  // namespace kavex::toml
