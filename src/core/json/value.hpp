#pragma once
// The one JSON value of the system: null, boolean, three number kinds,
// string, array and an object that keeps the order in which members came.
//
// A value takes sixteen bytes: short strings live inside it, numbers too, and
// anything larger is one pointer to its heap block. Object members (a key and
// a value) take thirty-two, so a parsed document stays close to its text size.

#include <compare>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavex::json {

class Value;
class Object;
class Array;
class Arena;
class ArenaReleaser;

enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

// An immutable-length text of sixteen bytes: up to fourteen bytes inline,
// longer ones in a heap block of their exact size. Always NUL-terminated.
// Reads as a std::string_view (and converts to std::string) wherever one is wanted.
class String {
public:
    static constexpr std::size_t kInline = 14;

    String() noexcept { set_empty(); }
    String(std::string_view s) { init(s.data(), s.size()); }
    String(const char* s) : String(std::string_view(s)) {}
    String(const std::string& s) : String(std::string_view(s)) {}
    String(const String& o) { init(o.data(), o.size()); }
    String(String&& o) noexcept { take(o); }
    String& operator=(const String& o) {
        if (this != &o) assign(o.data(), o.size());
        return *this;
    }
    String& operator=(String&& o) noexcept {
        if (this != &o) {
            release();
            take(o);
        }
        return *this;
    }
    String& operator=(std::string_view s) {
        assign(s.data(), s.size());
        return *this;
    }
    String& operator=(const char* s) { return *this = std::string_view(s); }
    String& operator=(const std::string& s) { return *this = std::string_view(s); }
    ~String() { release(); }

    [[nodiscard]] bool is_inline() const noexcept { return tag_ <= kInline; }
    [[nodiscard]] std::size_t size() const noexcept { return is_inline() ? kInline - tag_ : heap_size(); }
    [[nodiscard]] std::size_t length() const noexcept { return size(); }
    [[nodiscard]] bool empty() const noexcept { return size() == 0; }
    [[nodiscard]] const char* data() const noexcept { return is_inline() ? buf_ : heap_ptr(); }
    [[nodiscard]] const char* c_str() const noexcept { return data(); }
    [[nodiscard]] const char* begin() const noexcept { return data(); }
    [[nodiscard]] const char* end() const noexcept { return data() + size(); }
    [[nodiscard]] char operator[](std::size_t i) const noexcept { return data()[i]; }
    [[nodiscard]] char front() const noexcept { return data()[0]; }
    [[nodiscard]] char back() const noexcept { return data()[size() - 1]; }
    [[nodiscard]] std::string_view view() const noexcept { return {data(), size()}; }
    [[nodiscard]] std::string str() const { return std::string(data(), size()); }
    operator std::string_view() const noexcept { return view(); }
    operator std::string() const { return str(); }

    [[nodiscard]] bool starts_with(std::string_view p) const noexcept { return view().starts_with(p); }
    [[nodiscard]] bool ends_with(std::string_view p) const noexcept { return view().ends_with(p); }
    [[nodiscard]] std::size_t find(std::string_view p, std::size_t pos = 0) const noexcept { return view().find(p, pos); }
    [[nodiscard]] std::size_t find(char c, std::size_t pos = 0) const noexcept { return view().find(c, pos); }
    [[nodiscard]] std::string_view substr(std::size_t pos, std::size_t n = std::string_view::npos) const {
        return view().substr(pos, n);
    }
    void clear() noexcept {
        release();
        set_empty();
    }
    // Overwrites the bytes with zero bytes where they stand (the length
    // stays): for a text that held a secret, before it is released.
    void wipe_in_place() noexcept {
        if (std::size_t n = size()) {
            std::memset(const_cast<char*>(data()), 0, n);
            __asm__ __volatile__("" : : "r"(data()) : "memory");
        }
    }

    friend bool operator==(const String& a, const String& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const String& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const String& a, const std::string& b) noexcept { return a.view() == std::string_view(b); }
    friend bool operator==(const String& a, const char* b) noexcept { return a.view() == std::string_view(b); }
    friend std::strong_ordering operator<=>(const String& a, const String& b) noexcept { return a.view() <=> b.view(); }
    friend std::strong_ordering operator<=>(const String& a, std::string_view b) noexcept { return a.view() <=> b; }
    friend std::strong_ordering operator<=>(const String& a, const std::string& b) noexcept {
        return a.view() <=> std::string_view(b);
    }
    friend std::strong_ordering operator<=>(const String& a, const char* b) noexcept {
        return a.view() <=> std::string_view(b);
    }
    friend std::ostream& operator<<(std::ostream& os, const String& s);

    // Joined with other text, as std::string would be.
    friend std::string operator+(const String& a, const String& b) { return concat(a.view(), b.view()); }
    friend std::string operator+(const String& a, std::string_view b) { return concat(a.view(), b); }
    friend std::string operator+(std::string_view a, const String& b) { return concat(a, b.view()); }
    friend std::string operator+(const String& a, const char* b) { return concat(a.view(), b); }
    friend std::string operator+(const char* a, const String& b) { return concat(a, b.view()); }
    friend std::string operator+(const String& a, const std::string& b) { return concat(a.view(), b); }
    friend std::string operator+(const std::string& a, const String& b) { return concat(a, b.view()); }
    friend std::string operator+(std::string&& a, const String& b) { return std::move(a.append(b.view())); }
    friend std::string operator+(const String& a, char b) { return concat(a.view(), std::string_view(&b, 1)); }
    friend std::string operator+(char a, const String& b) { return concat(std::string_view(&a, 1), b.view()); }

private:
    friend class Value;
    friend class Reader;
    static constexpr unsigned char kHeap = 0xff;
    // A heap string whose block lies in a reader's arena.
    static constexpr unsigned char kArenaHeap = 0xfe;

    // A copy of the bytes, long ones in the arena's block when there is one.
    static String in_arena(std::string_view s, Arena* arena);

    static std::string concat(std::string_view a, std::string_view b) {
        std::string out;
        out.reserve(a.size() + b.size());
        out.append(a);
        out.append(b);
        return out;
    }

    void set_empty() noexcept {
        buf_[0] = 0;
        tag_ = kInline;
    }
    [[nodiscard]] const char* heap_ptr() const noexcept {
        char* p;
        std::memcpy(&p, buf_, sizeof p);
        return p;
    }
    [[nodiscard]] std::size_t heap_size() const noexcept {
        std::uint32_t lo;
        std::uint16_t hi;
        std::memcpy(&lo, buf_ + 8, sizeof lo);
        std::memcpy(&hi, buf_ + 12, sizeof hi);
        return static_cast<std::size_t>(lo) | (static_cast<std::size_t>(hi) << 32);
    }
    // Fills an empty (or destroyed) string with a copy of the bytes.
    void init(const char* s, std::size_t n) {
        if (n <= kInline) {
            if (n) std::memcpy(buf_, s, n);
            if (n < kInline) buf_[n] = 0;
            tag_ = static_cast<unsigned char>(kInline - n);
        } else {
            init_heap(s, n);
        }
    }
    void init_heap(const char* s, std::size_t n);
    // Points at a heap block of n bytes (and its NUL), tagged kHeap or kArenaHeap.
    void set_heap(char* p, std::size_t n, unsigned char tag) noexcept;
    void assign(const char* s, std::size_t n);
    void release() noexcept {
        if (!is_inline()) release_heap();
    }
    void release_heap() noexcept;
    // Takes o's bytes (its heap block too) and leaves o empty; the spare byte stays.
    void take(String& o) noexcept {
        std::memcpy(buf_, o.buf_, sizeof buf_);
        tag_ = o.tag_;
        o.set_empty();
    }

    // Inline: the bytes, a NUL, and in tag_ the room left (so a full buffer
    // ends in tag_ == 0, which is its NUL). Heap: the pointer, then the size
    // in 48 bits, and tag_ == kHeap (kArenaHeap when the block is an arena's).
    alignas(8) char buf_[kInline];
    unsigned char tag_;
    // Not part of the string: a value keeps its kind here.
    unsigned char spare_;
};

static_assert(sizeof(String) == 16);

// The storage arrays and objects share: their elements in one buffer. A
// container a reader builds holds that buffer in its own heap block (one
// allocation per container, of its exact size), taken from the reader's arena
// when it has one; any other container keeps its buffer in a block of its own.
template <class Self, class Elem>
class ContainerSlots {
protected:
    // Elements built so far go with the container, also when a copy into it throws.
    ~ContainerSlots();
    // A heap container whose buffer of `capacity` elements follows it in the
    // same block; a value releases it with its tree.
    // With an arena, the block is the arena's when it fits in a chunk.
    static Self* make_with_room(std::size_t capacity, Arena* arena = nullptr);
    // Elements move between buffers bytewise, as their own moves do.
    static void relocate(Elem* to, Elem* from, std::size_t n) noexcept;
    // Takes o's elements (o is left empty); this container holds none.
    void adopt_slots(ContainerSlots& o) noexcept;
    void grow_to(std::size_t capacity);
    // Room for one more element, growing geometrically.
    void make_room();
    void destroy_elements() noexcept;
    void free_buffer() noexcept;

    Elem* data_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
    bool shared_block_ = false;  // data_ lies in this container's own block
    bool arena_block_ = false;   // this container lies in an arena's block
};

// Ordered object with unique keys. Inserting a key that is present replaces the
// value where it stands. Large objects carry a hash index so that documents with
// many members stay linear to read.
class Object : public ContainerSlots<Object, std::pair<String, Value>> {
public:
    using Member = std::pair<String, Value>;
    using iterator = Member*;
    using const_iterator = const Member*;

    Object() noexcept = default;
    Object(std::initializer_list<Member> members);
    Object(const Object& other);
    Object(Object&& other) noexcept;
    Object& operator=(const Object& other);
    Object& operator=(Object&& other) noexcept;
    ~Object();

    // Bodies follow Value below: the member type must be complete first.
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    iterator begin() noexcept;
    iterator end() noexcept;
    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;
    const Member& at_index(std::size_t i) const;
    Member& at_index(std::size_t i);

    [[nodiscard]] const Value* find(std::string_view key) const noexcept;
    [[nodiscard]] Value* find(std::string_view key) noexcept;
    [[nodiscard]] bool contains(std::string_view key) const noexcept;
    [[nodiscard]] std::ptrdiff_t index_of(std::string_view key) const noexcept;

    // Appends, or replaces in place when the key is present. Returns the stored value.
    Value& insert_or_assign(String key, Value value);
    // The member for the key, appended as null when absent.
    Value& operator[](std::string_view key);
    // Removes a member keeping the order of the others.
    bool shift_remove(std::string_view key);
    // Removes a member by moving the last member into its place.
    bool swap_remove(std::string_view key);
    void clear() noexcept;
    void reserve(std::size_t n);

    friend bool operator==(const Object& a, const Object& b);

private:
    friend class Reader;  // builds objects in place, with their index when large
    friend class Value;
    friend class ContainerSlots<Object, Member>;
    static constexpr std::size_t kIndexThreshold = 16;
    // Takes o's members and index (o is left empty); this object holds none.
    void adopt(Object& o) noexcept;
    void rebuild_index();
    void index_insert(std::size_t i);

    std::unique_ptr<std::vector<std::uint32_t>> index_;
};

// Ordered list of values with the vector operations the code base uses; a
// buffer of its own grows as a vector's does.
class Array : public ContainerSlots<Array, Value> {
public:
    using value_type = Value;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = Value&;
    using const_reference = const Value&;
    using pointer = Value*;
    using const_pointer = const Value*;
    using iterator = Value*;
    using const_iterator = const Value*;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    Array() noexcept = default;
    Array(std::initializer_list<Value> values);
    template <class It, class = typename std::iterator_traits<It>::iterator_category>
    Array(It first, It last) {
        for (; first != last; ++first) emplace_back(*first);
    }
    Array(const Array& other);
    Array(Array&& other) noexcept { adopt_slots(other); }
    Array& operator=(const Array& other);
    Array& operator=(Array&& other) noexcept;
    ~Array();

    // Bodies follow Value below: the element type must be complete first.
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    Value* data() noexcept { return data_; }
    const Value* data() const noexcept { return data_; }
    iterator begin() noexcept { return data_; }
    iterator end() noexcept;
    const_iterator begin() const noexcept { return data_; }
    const_iterator end() const noexcept;
    const_iterator cbegin() const noexcept { return data_; }
    const_iterator cend() const noexcept;
    reverse_iterator rbegin() noexcept;
    reverse_iterator rend() noexcept;
    const_reverse_iterator rbegin() const noexcept;
    const_reverse_iterator rend() const noexcept;
    Value& operator[](std::size_t i) noexcept;
    const Value& operator[](std::size_t i) const noexcept;
    Value& at(std::size_t i);
    const Value& at(std::size_t i) const;
    Value& front() noexcept;
    const Value& front() const noexcept;
    Value& back() noexcept;
    const Value& back() const noexcept;

    void push_back(const Value& v);
    void push_back(Value&& v);
    template <class... Args>
    Value& emplace_back(Args&&... args);
    void pop_back() noexcept;
    iterator insert(const_iterator pos, Value v);
    template <class It, class = typename std::iterator_traits<It>::iterator_category>
    iterator insert(const_iterator pos, It first, It last);
    iterator insert(const_iterator pos, std::initializer_list<Value> values);
    iterator erase(const_iterator pos);
    iterator erase(const_iterator first, const_iterator last);
    void reserve(std::size_t n);
    void resize(std::size_t n);
    void clear() noexcept;
    void swap(Array& other) noexcept;

    friend bool operator==(const Array& a, const Array& b) noexcept;

private:
    friend class Reader;  // builds arrays in place
    friend class Value;
    friend class ContainerSlots<Array, Value>;
    // Opens `n` unbuilt slots at `at`, moving the elements behind it up.
    void make_gap(std::size_t at, std::size_t n);
};

class Value {
public:
    Value() noexcept { set_kind(Kind::Null); }
    Value(std::nullptr_t) noexcept : Value() {}
    Value(bool b) noexcept {
        b_ = b;
        set_kind(Kind::Bool);
    }
    // Non-negative integers are always held as unsigned, negative ones as signed.
    Value(int v) noexcept : Value(static_cast<long long>(v)) {}
    Value(long v) noexcept : Value(static_cast<long long>(v)) {}
    Value(long long v) noexcept;
    Value(unsigned v) noexcept : Value(static_cast<unsigned long long>(v)) {}
    Value(unsigned long v) noexcept : Value(static_cast<unsigned long long>(v)) {}
    Value(unsigned long long v) noexcept {
        u_ = v;
        set_kind(Kind::U64);
    }
    // A float that is not finite never enters a value: it becomes null.
    Value(double d) noexcept;
    Value(String s) noexcept {
        new (&s_) String(std::move(s));
        set_kind(Kind::String);
    }
    Value(std::string_view s) {
        new (&s_) String(s);
        set_kind(Kind::String);
    }
    Value(const std::string& s) : Value(std::string_view(s)) {}
    Value(const char* s) : Value(std::string_view(s)) {}
    Value(Array a);
    Value(Object o);

    Value(const Value& o);
    Value(Value&& o) noexcept {
        std::memcpy(raw_, o.raw_, sizeof raw_);
        o.set_kind(Kind::Null);
    }
    Value& operator=(const Value& o);
    Value& operator=(Value&& o) noexcept {
        if (this != &o) {
            destroy();
            std::memcpy(raw_, o.raw_, sizeof raw_);
            o.set_kind(Kind::Null);
        }
        return *this;
    }
    ~Value() { destroy(); }

    static Value object() { return Value(Object{}); }
    static Value array() { return Value(Array{}); }
    // An empty object (array) whose members (elements) up to n share its one
    // heap block, as a reader's do: filling it takes no further allocation.
    static Value object_with_room(std::size_t n);
    static Value array_with_room(std::size_t n);
    static Value from_u64(std::uint64_t v) noexcept { return Value(static_cast<unsigned long long>(v)); }
    static Value from_i64(std::int64_t v) noexcept { return Value(static_cast<long long>(v)); }
    // Keeps the number kind a reader found: a signed value even when it is not negative.
    static Value raw_i64(std::int64_t v) noexcept {
        Value out;
        out.i_ = v;
        out.set_kind(Kind::I64);
        return out;
    }

    [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(raw_[15]); }
    [[nodiscard]] bool is_null() const noexcept { return kind() == Kind::Null; }
    [[nodiscard]] bool is_bool() const noexcept { return kind() == Kind::Bool; }
    [[nodiscard]] bool is_number() const noexcept {
        auto k = kind();
        return k == Kind::U64 || k == Kind::I64 || k == Kind::F64;
    }
    [[nodiscard]] bool is_string() const noexcept { return kind() == Kind::String; }
    [[nodiscard]] bool is_array() const noexcept { return kind() == Kind::Array; }
    [[nodiscard]] bool is_object() const noexcept { return kind() == Kind::Object; }

    // Typed access; a null pointer (or empty optional) when the kind differs.
    [[nodiscard]] const bool* if_bool() const noexcept { return is_bool() ? &b_ : nullptr; }
    [[nodiscard]] const std::uint64_t* if_u64() const noexcept { return kind() == Kind::U64 ? &u_ : nullptr; }
    [[nodiscard]] const std::int64_t* if_i64() const noexcept { return kind() == Kind::I64 ? &i_ : nullptr; }
    [[nodiscard]] const double* if_f64() const noexcept { return kind() == Kind::F64 ? &f_ : nullptr; }
    [[nodiscard]] const String* if_string() const noexcept { return is_string() ? &s_ : nullptr; }
    [[nodiscard]] String* if_string() noexcept { return is_string() ? &s_ : nullptr; }
    [[nodiscard]] const Array* if_array() const noexcept;
    [[nodiscard]] Array* if_array();
    [[nodiscard]] const Object* if_object() const noexcept;
    [[nodiscard]] Object* if_object();

    // Convenience accessors in the manner of the usual JSON libraries.
    [[nodiscard]] std::string_view as_str(std::string_view fallback = {}) const noexcept {
        return is_string() ? s_.view() : fallback;
    }
    [[nodiscard]] bool as_bool(bool fallback = false) const noexcept { return is_bool() ? b_ : fallback; }
    // The value as an unsigned integer when it is one (a non-negative signed value counts).
    [[nodiscard]] std::optional<std::uint64_t> as_u64() const noexcept;
    [[nodiscard]] std::optional<std::int64_t> as_i64() const noexcept;
    [[nodiscard]] std::optional<double> as_f64() const noexcept;

    // Member lookup on objects; a shared null for anything missing.
    [[nodiscard]] const Value& operator[](std::string_view key) const noexcept;
    [[nodiscard]] const Value* get(std::string_view key) const noexcept;
    [[nodiscard]] const Value* at(std::size_t i) const noexcept;

    Object& as_object_mut();  // turns the value into an empty object first when it is not one
    Array& as_array_mut();    // likewise for arrays

    friend bool operator==(const Value& a, const Value& b) noexcept;

private:
    friend class Reader;  // builds values in place
    // The kind sits in the last byte, which a string leaves alone.
    void set_kind(Kind k) noexcept { raw_[15] = static_cast<unsigned char>(k); }
    void destroy() noexcept {
        switch (kind()) {
            case Kind::String: s_.release(); break;
            case Kind::Array: destroy_array(); break;
            case Kind::Object: destroy_object(); break;
            default: break;
        }
    }
    void destroy_array() noexcept;
    void destroy_object() noexcept;
    // Tears a tree down, handing its arena blocks to one releaser.
    static void drop_string(String& s, ArenaReleaser& r) noexcept;
    static void drop_value(Value& v, ArenaReleaser& r) noexcept;
    static void drop_array(Array* a, ArenaReleaser& r) noexcept;
    static void drop_object(Object* o, ArenaReleaser& r) noexcept;
    static void copy_into(Value* to, const Value& from);
    static void copy_into(std::pair<String, Value>* to, const std::pair<String, Value>& from);

    // Arrays and objects are a pointer to their heap block; an empty one has none.
    union {
        bool b_;
        std::uint64_t u_;
        std::int64_t i_;
        double f_;
        String s_;
        Array* a_;
        Object* o_;
        unsigned char raw_[16];
    };
};

static_assert(sizeof(Value) == 16);

inline Object::iterator Object::begin() noexcept { return data_; }
inline Object::iterator Object::end() noexcept { return data_ + size_; }
inline Object::const_iterator Object::begin() const noexcept { return data_; }
inline Object::const_iterator Object::end() const noexcept { return data_ + size_; }
inline const Object::Member& Object::at_index(std::size_t i) const { return data_[i]; }
inline Object::Member& Object::at_index(std::size_t i) { return data_[i]; }
inline bool Object::contains(std::string_view key) const noexcept { return find(key) != nullptr; }

inline Array::iterator Array::end() noexcept { return data_ + size_; }
inline Array::const_iterator Array::end() const noexcept { return data_ + size_; }
inline Array::const_iterator Array::cend() const noexcept { return data_ + size_; }
inline Array::reverse_iterator Array::rbegin() noexcept { return reverse_iterator(end()); }
inline Array::reverse_iterator Array::rend() noexcept { return reverse_iterator(begin()); }
inline Array::const_reverse_iterator Array::rbegin() const noexcept { return const_reverse_iterator(end()); }
inline Array::const_reverse_iterator Array::rend() const noexcept { return const_reverse_iterator(begin()); }
inline Value& Array::operator[](std::size_t i) noexcept { return data_[i]; }
inline const Value& Array::operator[](std::size_t i) const noexcept { return data_[i]; }
inline Value& Array::front() noexcept { return data_[0]; }
inline const Value& Array::front() const noexcept { return data_[0]; }
inline Value& Array::back() noexcept { return data_[size_ - 1]; }
inline const Value& Array::back() const noexcept { return data_[size_ - 1]; }
template <class It, class>
Array::iterator Array::insert(const_iterator pos, It first, It last) {
    const auto at = static_cast<std::size_t>(pos - data_);
    Array tail(first, last);
    make_gap(at, tail.size_);
    relocate(data_ + at, tail.data_, tail.size_);
    tail.size_ = 0;
    return data_ + at;
}
inline Array::iterator Array::insert(const_iterator pos, std::initializer_list<Value> values) {
    return insert(pos, values.begin(), values.end());
}
inline void Array::pop_back() noexcept { data_[--size_].~Value(); }
template <class... Args>
Value& Array::emplace_back(Args&&... args) {
    // Built aside first: an argument may be an element of this array.
    Value v(std::forward<Args>(args)...);
    if (size_ == capacity_) make_room();
    auto* slot = new (data_ + size_) Value(std::move(v));
    ++size_;
    return *slot;
}
inline void Array::push_back(const Value& v) { emplace_back(v); }
inline void Array::push_back(Value&& v) { emplace_back(std::move(v)); }

// What an empty array or object value shows through its const accessors.
extern const Array kEmptyArray;
extern const Object kEmptyObject;

inline const Array* Value::if_array() const noexcept {
    if (!is_array()) return nullptr;
    return a_ ? a_ : &kEmptyArray;
}
inline const Object* Value::if_object() const noexcept {
    if (!is_object()) return nullptr;
    return o_ ? o_ : &kEmptyObject;
}
inline const Value* Value::get(std::string_view key) const noexcept {
    return is_object() && o_ ? o_->find(key) : nullptr;
}
inline const Value* Value::at(std::size_t i) const noexcept {
    return is_array() && a_ && i < a_->size() ? &(*a_)[i] : nullptr;
}

// Pointer lookup of RFC 6901 ("/error/message"); null pointer when absent.
const Value* pointer(const Value& root, std::string_view ptr) noexcept;

// A JSON non-negative integer, or a string of decimal digits with an optional
// leading "+"; none for anything else, an empty text or an overflow.
std::optional<std::uint64_t> parse_signed_integer_value(const Value& v);

}  // namespace kavex::json
