#include "core/json/value.hpp"

#include <cmath>
#include <algorithm>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>

namespace kavex::json {

const Array kEmptyArray;
const Object kEmptyObject;

void String::init_heap(const char* s, std::size_t n) {
    if (n >= (std::size_t{1} << 48)) throw std::length_error("string too long");
    auto* p = static_cast<char*>(::operator new(n + 1));
    std::memcpy(p, s, n);
    p[n] = 0;
    std::memcpy(buf_, &p, sizeof p);
    const auto lo = static_cast<std::uint32_t>(n);
    const auto hi = static_cast<std::uint16_t>(n >> 32);
    std::memcpy(buf_ + 8, &lo, sizeof lo);
    std::memcpy(buf_ + 12, &hi, sizeof hi);
    tag_ = kHeap;
}

void String::release_heap() noexcept { ::operator delete(const_cast<char*>(heap_ptr())); }

void String::assign(const char* s, std::size_t n) {
    // The source may lie inside this string: copy before letting go.
    String copy;
    copy.init(s, n);
    release();
    take(copy);
}

std::ostream& operator<<(std::ostream& os, const String& s) { return os << s.view(); }

namespace {
constexpr std::uint32_t kEmptySlot = 0xffffffffu;

std::size_t hash_key(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }
}  // namespace

// Members move between buffers bytewise: a key and a value are relocated by
// copying their bytes and forgetting the source, as their own moves do.
static void relocate(Object::Member* to, Object::Member* from, std::size_t n) noexcept {
    if (n) std::memmove(static_cast<void*>(to), static_cast<const void*>(from), n * sizeof(Object::Member));
}

Object* Object::make_with_room(std::size_t capacity) {
    void* block = ::operator new(sizeof(Object) + capacity * sizeof(Member));
    auto* o = new (block) Object();
    o->data_ = reinterpret_cast<Member*>(o + 1);
    o->capacity_ = static_cast<std::uint32_t>(capacity);
    o->shared_block_ = true;
    return o;
}

void Object::destroy_heap(Object* o) noexcept {
    o->~Object();
    ::operator delete(static_cast<void*>(o));
}

Object::Object(std::initializer_list<Member> members) {
    reserve(members.size());
    for (const auto& m : members) insert_or_assign(m.first, m.second);
}

Object::Object(const Object& other) {
    if (other.size_ == 0) return;
    grow_to(other.size_);
    for (; size_ < other.size_; ++size_) new (data_ + size_) Member(other.data_[size_]);
    if (other.index_) index_ = std::make_unique<std::vector<std::uint32_t>>(*other.index_);
}

Object::Object(Object&& other) noexcept { adopt(other); }

Object& Object::operator=(const Object& other) {
    if (this != &other) {
        Object copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Object& Object::operator=(Object&& other) noexcept {
    if (this != &other) {
        clear();
        adopt(other);
    }
    return *this;
}

Object::~Object() {
    destroy_members();
    free_buffer();
}

void Object::destroy_members() noexcept {
    for (std::uint32_t i = 0; i < size_; ++i) data_[i].~Member();
    size_ = 0;
}

void Object::free_buffer() noexcept {
    if (!shared_block_ && data_) ::operator delete(static_cast<void*>(data_));
    data_ = nullptr;
    capacity_ = 0;
    shared_block_ = false;
}

void Object::adopt(Object& o) noexcept {
    if (o.shared_block_) {
        // The source's buffer goes with its block: the members move over.
        if (capacity_ < o.size_) {
            free_buffer();
            data_ = static_cast<Member*>(::operator new(o.size_ * sizeof(Member)));
            capacity_ = o.size_;
        }
        relocate(data_, o.data_, o.size_);
    } else {
        free_buffer();
        data_ = o.data_;
        capacity_ = o.capacity_;
        o.data_ = nullptr;
        o.capacity_ = 0;
    }
    size_ = o.size_;
    o.size_ = 0;
    index_ = std::move(o.index_);
}

void Object::grow_to(std::size_t capacity) {
    if (capacity <= capacity_) return;
    if (capacity > 0xffffffffu) throw std::length_error("object too large");
    auto* fresh = static_cast<Member*>(::operator new(capacity * sizeof(Member)));
    relocate(fresh, data_, size_);
    const std::uint32_t n = size_;
    size_ = 0;
    free_buffer();
    data_ = fresh;
    capacity_ = static_cast<std::uint32_t>(capacity);
    size_ = n;
}

void Object::reserve(std::size_t n) { grow_to(n); }

void Object::rebuild_index() {
    std::size_t cap = 64;
    while (cap < size_ * std::size_t{2}) cap <<= 1;
    if (!index_) index_ = std::make_unique<std::vector<std::uint32_t>>();
    index_->assign(cap, kEmptySlot);
    for (std::size_t i = 0; i < size_; ++i) index_insert(i);
}

void Object::index_insert(std::size_t i) {
    auto& slots = *index_;
    const std::size_t mask = slots.size() - 1;
    std::size_t pos = hash_key(data_[i].first) & mask;
    while (slots[pos] != kEmptySlot) pos = (pos + 1) & mask;
    slots[pos] = static_cast<std::uint32_t>(i);
}

std::ptrdiff_t Object::index_of(std::string_view key) const noexcept {
    if (!index_) {
        for (std::size_t i = 0; i < size_; ++i)
            if (data_[i].first == key) return static_cast<std::ptrdiff_t>(i);
        return -1;
    }
    const auto& slots = *index_;
    const std::size_t mask = slots.size() - 1;
    std::size_t pos = hash_key(key) & mask;
    while (slots[pos] != kEmptySlot) {
        if (data_[slots[pos]].first == key) return slots[pos];
        pos = (pos + 1) & mask;
    }
    return -1;
}

const Value* Object::find(std::string_view key) const noexcept {
    auto i = index_of(key);
    return i < 0 ? nullptr : &data_[static_cast<std::size_t>(i)].second;
}

Value* Object::find(std::string_view key) noexcept {
    auto i = index_of(key);
    return i < 0 ? nullptr : &data_[static_cast<std::size_t>(i)].second;
}

Value& Object::insert_or_assign(String key, Value value) {
    auto i = index_of(key);
    if (i >= 0) {
        auto& slot = data_[static_cast<std::size_t>(i)].second;
        slot = std::move(value);
        return slot;
    }
    if (size_ == capacity_) grow_to(capacity_ ? capacity_ * std::size_t{2} : 4);
    new (data_ + size_) Member(std::move(key), std::move(value));
    ++size_;
    if (index_) {
        if (size_ * std::size_t{2} > index_->size()) rebuild_index();
        else index_insert(size_ - 1);
    } else if (size_ > kIndexThreshold) {
        rebuild_index();
    }
    return data_[size_ - 1].second;
}

Value& Object::operator[](std::string_view key) {
    if (auto* v = find(key)) return *v;
    return insert_or_assign(String(key), Value());
}

bool Object::shift_remove(std::string_view key) {
    auto i = index_of(key);
    if (i < 0) return false;
    auto idx = static_cast<std::size_t>(i);
    data_[idx].~Member();
    relocate(data_ + idx, data_ + idx + 1, size_ - idx - 1);
    --size_;
    if (index_) rebuild_index();
    return true;
}

bool Object::swap_remove(std::string_view key) {
    auto i = index_of(key);
    if (i < 0) return false;
    auto idx = static_cast<std::size_t>(i);
    data_[idx].~Member();
    if (idx + 1 != size_) relocate(data_ + idx, data_ + size_ - 1, 1);
    --size_;
    if (index_) rebuild_index();
    return true;
}

void Object::clear() noexcept {
    destroy_members();
    index_.reset();
}

bool operator==(const Object& a, const Object& b) {
    // Equal members in any order, as the usual JSON equality has it.
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a) {
        const Value* other = b.find(k);
        if (!other || !(*other == v)) return false;
    }
    return true;
}

// Elements move between buffers bytewise, as a value's own move does.
void Array::relocate(Value* to, Value* from, std::size_t n) noexcept {
    if (n) std::memmove(static_cast<void*>(to), static_cast<const void*>(from), n * sizeof(Value));
}

Array* Array::make_with_room(std::size_t capacity) {
    void* block = ::operator new(sizeof(Array) + capacity * sizeof(Value));
    auto* a = new (block) Array();
    a->data_ = reinterpret_cast<Value*>(a + 1);
    a->capacity_ = static_cast<std::uint32_t>(capacity);
    a->shared_block_ = true;
    return a;
}

void Array::destroy_heap(Array* a) noexcept {
    a->~Array();
    ::operator delete(static_cast<void*>(a));
}

Array::Array(std::initializer_list<Value> values) {
    reserve(values.size());
    for (const auto& v : values) new (data_ + size_++) Value(v);
}

Array::Array(const Array& other) {
    if (other.size_ == 0) return;
    grow_to(other.size_);
    for (; size_ < other.size_; ++size_) new (data_ + size_) Value(other.data_[size_]);
}

Array& Array::operator=(const Array& other) {
    if (this != &other) {
        Array copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Array& Array::operator=(Array&& other) noexcept {
    if (this != &other) {
        clear();
        adopt(other);
    }
    return *this;
}

Array::~Array() {
    destroy_elements();
    free_buffer();
}

void Array::destroy_elements() noexcept {
    for (std::uint32_t i = 0; i < size_; ++i) data_[i].~Value();
    size_ = 0;
}

void Array::free_buffer() noexcept {
    if (!shared_block_ && data_) ::operator delete(static_cast<void*>(data_));
    data_ = nullptr;
    capacity_ = 0;
    shared_block_ = false;
}

void Array::adopt(Array& a) noexcept {
    if (a.shared_block_) {
        // The source's buffer goes with its block: the elements move over.
        if (capacity_ < a.size_) {
            free_buffer();
            data_ = static_cast<Value*>(::operator new(a.size_ * sizeof(Value)));
            capacity_ = a.size_;
        }
        relocate(data_, a.data_, a.size_);
    } else {
        free_buffer();
        data_ = a.data_;
        capacity_ = a.capacity_;
        a.data_ = nullptr;
        a.capacity_ = 0;
    }
    size_ = a.size_;
    a.size_ = 0;
}

void Array::grow_to(std::size_t capacity) {
    if (capacity <= capacity_) return;
    if (capacity > 0xffffffffu) throw std::length_error("array too large");
    auto* fresh = static_cast<Value*>(::operator new(capacity * sizeof(Value)));
    relocate(fresh, data_, size_);
    const std::uint32_t n = size_;
    size_ = 0;
    free_buffer();
    data_ = fresh;
    capacity_ = static_cast<std::uint32_t>(capacity);
    size_ = n;
}

void Array::make_room() { grow_to(capacity_ ? capacity_ * std::size_t{2} : 4); }

void Array::make_gap(std::size_t at, std::size_t n) {
    if (size_ + n > capacity_) grow_to(std::max<std::size_t>(size_ + n, capacity_ * std::size_t{2}));
    relocate(data_ + at + n, data_ + at, size_ - at);
    size_ += static_cast<std::uint32_t>(n);
}

Value& Array::at(std::size_t i) {
    if (i >= size_) throw std::out_of_range("array index out of range");
    return data_[i];
}

const Value& Array::at(std::size_t i) const {
    if (i >= size_) throw std::out_of_range("array index out of range");
    return data_[i];
}

Array::iterator Array::insert(const_iterator pos, Value v) {
    const auto at = static_cast<std::size_t>(pos - data_);
    make_gap(at, 1);
    new (data_ + at) Value(std::move(v));
    return data_ + at;
}

Array::iterator Array::erase(const_iterator pos) { return erase(pos, pos + 1); }

Array::iterator Array::erase(const_iterator first, const_iterator last) {
    const auto from = static_cast<std::size_t>(first - data_);
    const auto to = static_cast<std::size_t>(last - data_);
    for (std::size_t i = from; i < to; ++i) data_[i].~Value();
    relocate(data_ + from, data_ + to, size_ - to);
    size_ -= static_cast<std::uint32_t>(to - from);
    return data_ + from;
}

void Array::reserve(std::size_t n) { grow_to(n); }

void Array::resize(std::size_t n) {
    if (n < size_) {
        for (std::size_t i = n; i < size_; ++i) data_[i].~Value();
        size_ = static_cast<std::uint32_t>(n);
        return;
    }
    grow_to(n);
    for (; size_ < n; ++size_) new (data_ + size_) Value();
}

void Array::clear() noexcept { destroy_elements(); }

void Array::swap(Array& other) noexcept {
    Array tmp(std::move(other));
    other = std::move(*this);
    *this = std::move(tmp);
}

bool operator==(const Array& a, const Array& b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

Value::Value(long long v) noexcept {
    if (v >= 0) {
        u_ = static_cast<std::uint64_t>(v);
        set_kind(Kind::U64);
    } else {
        i_ = static_cast<std::int64_t>(v);
        set_kind(Kind::I64);
    }
}

Value::Value(double d) noexcept {
    if (std::isfinite(d)) {
        f_ = d;
        set_kind(Kind::F64);
    } else {
        set_kind(Kind::Null);
    }
}

Value::Value(Array a) {
    a_ = a.empty() ? nullptr : new Array(std::move(a));
    set_kind(Kind::Array);
}

Value::Value(Object o) {
    o_ = o.empty() ? nullptr : new Object(std::move(o));
    set_kind(Kind::Object);
}

Value::Value(const Value& o) {
    switch (o.kind()) {
        case Kind::String: new (&s_) String(o.s_); break;
        case Kind::Array: a_ = o.a_ ? new Array(*o.a_) : nullptr; break;
        case Kind::Object: o_ = o.o_ ? new Object(*o.o_) : nullptr; break;
        default: std::memcpy(raw_, o.raw_, sizeof raw_); break;
    }
    set_kind(o.kind());
}

Value& Value::operator=(const Value& o) {
    if (this != &o) {
        Value copy(o);
        *this = std::move(copy);
    }
    return *this;
}

// Arrays too: a reader's array shares its block with its elements.
void Value::destroy_array() noexcept {
    if (a_) Array::destroy_heap(a_);
}
// Objects are released without a size: a reader's object shares its block
// with its members.
void Value::destroy_object() noexcept {
    if (o_) Object::destroy_heap(o_);
}

Array* Value::if_array() {
    if (!is_array()) return nullptr;
    if (!a_) a_ = new Array();
    return a_;
}

Object* Value::if_object() {
    if (!is_object()) return nullptr;
    if (!o_) o_ = new Object();
    return o_;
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
    if (!is_object()) *this = Value(Object{});
    return *if_object();
}

Array& Value::as_array_mut() {
    if (!is_array()) *this = Value(Array{});
    return *if_array();
}

bool operator==(const Value& a, const Value& b) noexcept {
    // Numbers compare by kind as they were read or built: 1 and 1.0 differ.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::Null: return true;
        case Kind::Bool: return a.b_ == b.b_;
        case Kind::U64: return a.u_ == b.u_;
        case Kind::I64: return a.i_ == b.i_;
        case Kind::F64: return a.f_ == b.f_;
        case Kind::String: return a.s_ == b.s_;
        case Kind::Array: return *a.if_array() == *b.if_array();
        case Kind::Object: return *a.if_object() == *b.if_object();
    }
    return false;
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
