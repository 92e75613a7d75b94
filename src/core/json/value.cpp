#include "core/json/value.hpp"

#include <cmath>
#include <functional>
#include <limits>

namespace kavex::json {

namespace {
constexpr std::uint32_t kEmptySlot = 0xffffffffu;

std::size_t hash_key(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }
}  // namespace

Object::Object() = default;
Object::Object(std::initializer_list<Member> members) {
    members_.reserve(members.size());
    for (const auto& m : members) insert_or_assign(m.first, m.second);
}
Object::Object(const Object& other) : members_(other.members_) {
    if (other.index_) index_ = std::make_unique<std::vector<std::uint32_t>>(*other.index_);
}
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object& other) {
    if (this != &other) {
        members_ = other.members_;
        index_.reset();
        if (other.index_) index_ = std::make_unique<std::vector<std::uint32_t>>(*other.index_);
    }
    return *this;
}
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

void Object::rebuild_index() {
    std::size_t cap = 64;
    while (cap < members_.size() * 2) cap <<= 1;
    if (!index_) index_ = std::make_unique<std::vector<std::uint32_t>>();
    index_->assign(cap, kEmptySlot);
    for (std::size_t i = 0; i < members_.size(); ++i) index_insert(i);
}

void Object::index_insert(std::size_t i) {
    auto& slots = *index_;
    const std::size_t mask = slots.size() - 1;
    std::size_t pos = hash_key(members_[i].first) & mask;
    while (slots[pos] != kEmptySlot) pos = (pos + 1) & mask;
    slots[pos] = static_cast<std::uint32_t>(i);
}

std::ptrdiff_t Object::index_of(std::string_view key) const noexcept {
    if (!index_) {
        for (std::size_t i = 0; i < members_.size(); ++i)
            if (members_[i].first == key) return static_cast<std::ptrdiff_t>(i);
        return -1;
    }
    const auto& slots = *index_;
    const std::size_t mask = slots.size() - 1;
    std::size_t pos = hash_key(key) & mask;
    while (slots[pos] != kEmptySlot) {
        if (members_[slots[pos]].first == key) return slots[pos];
        pos = (pos + 1) & mask;
    }
    return -1;
}

const Value* Object::find(std::string_view key) const noexcept {
    auto i = index_of(key);
    return i < 0 ? nullptr : &members_[static_cast<std::size_t>(i)].second;
}

Value* Object::find(std::string_view key) noexcept {
    auto i = index_of(key);
    return i < 0 ? nullptr : &members_[static_cast<std::size_t>(i)].second;
}

Value& Object::insert_or_assign(std::string key, Value value) {
    auto i = index_of(key);
    if (i >= 0) {
        auto& slot = members_[static_cast<std::size_t>(i)].second;
        slot = std::move(value);
        return slot;
    }
    members_.emplace_back(std::move(key), std::move(value));
    if (index_) {
        if (members_.size() * 2 > index_->size()) rebuild_index();
        else index_insert(members_.size() - 1);
    } else if (members_.size() > kIndexThreshold) {
        rebuild_index();
    }
    return members_.back().second;
}

Value& Object::operator[](std::string_view key) {
    if (auto* v = find(key)) return *v;
    return insert_or_assign(std::string(key), Value());
}

bool Object::shift_remove(std::string_view key) {
    auto i = index_of(key);
    if (i < 0) return false;
    members_.erase(members_.begin() + i);
    if (index_) rebuild_index();
    return true;
}

bool Object::swap_remove(std::string_view key) {
    auto i = index_of(key);
    if (i < 0) return false;
    auto idx = static_cast<std::size_t>(i);
    if (idx + 1 != members_.size()) members_[idx] = std::move(members_.back());
    members_.pop_back();
    if (index_) rebuild_index();
    return true;
}

void Object::clear() noexcept {
    members_.clear();
    index_.reset();
}

bool operator==(const Object& a, const Object& b) {
    // Equal members in any order, as the usual JSON equality has it.
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.members_) {
        const Value* other = b.find(k);
        if (!other || !(*other == v)) return false;
    }
    return true;
}

Value::Value(long long v) noexcept {
    if (v >= 0) data_ = static_cast<std::uint64_t>(v);
    else data_ = static_cast<std::int64_t>(v);
}

Value::Value(double d) noexcept {
    if (std::isfinite(d)) data_ = d;
    else data_ = std::monostate{};
}

std::optional<std::uint64_t> Value::as_u64() const noexcept {
    if (auto* u = if_u64()) return *u;
    if (auto* i = if_i64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const noexcept {
    if (auto* i = if_i64()) return *i;
    if (auto* u = if_u64(); u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(*u);
    return std::nullopt;
}

std::optional<double> Value::as_f64() const noexcept {
    if (auto* f = if_f64()) return *f;
    if (auto* u = if_u64()) return static_cast<double>(*u);
    if (auto* i = if_i64()) return static_cast<double>(*i);
    return std::nullopt;
}

const Value& Value::operator[](std::string_view key) const noexcept {
    static const Value null_value;
    auto* v = get(key);
    return v ? *v : null_value;
}

Object& Value::as_object_mut() {
    if (!is_object()) data_ = Object{};
    return std::get<Object>(data_);
}

Array& Value::as_array_mut() {
    if (!is_array()) data_ = Array{};
    return std::get<Array>(data_);
}

bool operator==(const Value& a, const Value& b) noexcept {
    // Numbers compare by kind as they were read or built: 1 and 1.0 differ.
    return a.data_ == b.data_;
}

const Value* pointer(const Value& root, std::string_view ptr) noexcept {
    if (ptr.empty()) return &root;
    if (ptr.front() != '/') return nullptr;
    const Value* cur = &root;
    std::size_t pos = 1;
    while (true) {
        auto next = ptr.find('/', pos);
        std::string_view raw = ptr.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
        std::string token;
        token.reserve(raw.size());
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
                token.push_back(raw[i + 1] == '0' ? '~' : '/');
                ++i;
            } else {
                token.push_back(raw[i]);
            }
        }
        if (auto* o = cur->if_object()) {
            cur = o->find(token);
        } else if (auto* a = cur->if_array()) {
            if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
            std::size_t idx = 0;
            for (char c : token) {
                if (c < '0' || c > '9') return nullptr;
                // An index past any array's size names nothing; never let it wrap.
                if (idx > a->size()) return nullptr;
                idx = idx * 10 + static_cast<std::size_t>(c - '0');
            }
            cur = idx < a->size() ? &(*a)[idx] : nullptr;
        } else {
            return nullptr;
        }
        if (!cur) return nullptr;
        if (next == std::string_view::npos) return cur;
        pos = next + 1;
    }
}

}  // namespace kavex::json
