#pragma once
// The one JSON value of the system: null, boolean, three number kinds,
// string, array and an object that keeps the order in which members came.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kavex::json {

class Value;
using Array = std::vector<Value>;

enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

// Ordered object with unique keys. Inserting a key that is present replaces the
// value where it stands. Large objects carry a hash index so that documents with
// many members stay linear to read.
class Object {
public:
    using Member = std::pair<std::string, Value>;
    using iterator = std::vector<Member>::iterator;
    using const_iterator = std::vector<Member>::const_iterator;

    Object();
    Object(std::initializer_list<Member> members);
    Object(const Object& other);
    Object(Object&&) noexcept;
    Object& operator=(const Object& other);
    Object& operator=(Object&&) noexcept;
    ~Object();

    // Bodies follow Value below: the member type must be complete first.
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] bool empty() const noexcept;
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
    Value& insert_or_assign(std::string key, Value value);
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
    static constexpr std::size_t kIndexThreshold = 16;
    void rebuild_index();
    void index_insert(std::size_t i);
    std::vector<Member> members_;
    std::unique_ptr<std::vector<std::uint32_t>> index_;
};

class Value {
public:
    Value() noexcept : data_(std::monostate{}) {}
    Value(std::nullptr_t) noexcept : data_(std::monostate{}) {}
    Value(bool b) noexcept : data_(b) {}
    // Non-negative integers are always held as unsigned, negative ones as signed.
    Value(int v) noexcept : Value(static_cast<long long>(v)) {}
    Value(long v) noexcept : Value(static_cast<long long>(v)) {}
    Value(long long v) noexcept;
    Value(unsigned v) noexcept : data_(static_cast<std::uint64_t>(v)) {}
    Value(unsigned long v) noexcept : data_(static_cast<std::uint64_t>(v)) {}
    Value(unsigned long long v) noexcept : data_(static_cast<std::uint64_t>(v)) {}
    // A float that is not finite never enters a value: it becomes null.
    Value(double d) noexcept;
    Value(std::string s) noexcept : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(Array a) noexcept : data_(std::move(a)) {}
    Value(Object o) noexcept : data_(std::move(o)) {}

    static Value object() { return Value(Object{}); }
    static Value array() { return Value(Array{}); }
    static Value from_u64(std::uint64_t v) noexcept { return Value(static_cast<unsigned long long>(v)); }
    static Value from_i64(std::int64_t v) noexcept { return Value(static_cast<long long>(v)); }
    // Keeps the number kind a reader found: a signed value even when it is not negative.
    static Value raw_i64(std::int64_t v) noexcept {
        Value out;
        out.data_ = v;
        return out;
    }

    [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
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
    [[nodiscard]] const bool* if_bool() const noexcept { return std::get_if<bool>(&data_); }
    [[nodiscard]] const std::uint64_t* if_u64() const noexcept { return std::get_if<std::uint64_t>(&data_); }
    [[nodiscard]] const std::int64_t* if_i64() const noexcept { return std::get_if<std::int64_t>(&data_); }
    [[nodiscard]] const double* if_f64() const noexcept { return std::get_if<double>(&data_); }
    [[nodiscard]] const std::string* if_string() const noexcept { return std::get_if<std::string>(&data_); }
    [[nodiscard]] std::string* if_string() noexcept { return std::get_if<std::string>(&data_); }
    [[nodiscard]] const Array* if_array() const noexcept { return std::get_if<Array>(&data_); }
    [[nodiscard]] Array* if_array() noexcept { return std::get_if<Array>(&data_); }
    [[nodiscard]] const Object* if_object() const noexcept { return std::get_if<Object>(&data_); }
    [[nodiscard]] Object* if_object() noexcept { return std::get_if<Object>(&data_); }

    // Convenience accessors in the manner of the usual JSON libraries.
    [[nodiscard]] std::string_view as_str(std::string_view fallback = {}) const noexcept {
        auto* s = if_string();
        return s ? std::string_view(*s) : fallback;
    }
    [[nodiscard]] bool as_bool(bool fallback = false) const noexcept {
        auto* b = if_bool();
        return b ? *b : fallback;
    }
    // The value as an unsigned integer when it is one (a non-negative signed value counts).
    [[nodiscard]] std::optional<std::uint64_t> as_u64() const noexcept;
    [[nodiscard]] std::optional<std::int64_t> as_i64() const noexcept;
    [[nodiscard]] std::optional<double> as_f64() const noexcept;

    // Member lookup on objects; a shared null for anything missing.
    [[nodiscard]] const Value& operator[](std::string_view key) const noexcept;
    [[nodiscard]] const Value* get(std::string_view key) const noexcept {
        auto* o = if_object();
        return o ? o->find(key) : nullptr;
    }
    [[nodiscard]] const Value* at(std::size_t i) const noexcept {
        auto* a = if_array();
        return a && i < a->size() ? &(*a)[i] : nullptr;
    }

    Object& as_object_mut();  // turns the value into an empty object first when it is not one
    Array& as_array_mut();    // likewise for arrays

    friend bool operator==(const Value& a, const Value& b) noexcept;

private:
    friend class Reader;  // builds values in place
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
};

inline std::size_t Object::size() const noexcept { return members_.size(); }
inline bool Object::empty() const noexcept { return members_.empty(); }
inline Object::iterator Object::begin() noexcept { return members_.begin(); }
inline Object::iterator Object::end() noexcept { return members_.end(); }
inline Object::const_iterator Object::begin() const noexcept { return members_.begin(); }
inline Object::const_iterator Object::end() const noexcept { return members_.end(); }
inline const Object::Member& Object::at_index(std::size_t i) const { return members_[i]; }
inline Object::Member& Object::at_index(std::size_t i) { return members_[i]; }
inline bool Object::contains(std::string_view key) const noexcept { return find(key) != nullptr; }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }

// Pointer lookup of RFC 6901 ("/error/message"); null pointer when absent.
const Value* pointer(const Value& root, std::string_view ptr) noexcept;

}  // namespace kavex::json
