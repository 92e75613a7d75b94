/*
 * Keeps a JSON document as a tree of sixteen-byte values, with small data held inside the value
 * and longer strings and containers in blocks it points to. A container's elements lie in a raw
 * buffer that is either separate or the tail of the container's own block, and blocks come from
 * the heap or an arena; tags and flags record which, and releasing goes by them. Elements move
 * between buffers as plain bytes, so a slot moved from is raw memory again. Larger objects add a
 * hash index of member positions, which must follow whenever positions change. Copying and
 * teardown descend the tree by recursion.
 */
#include "core/json/value.hpp"
#include "core/json/wipe.hpp"

#include "core/json/arena.hpp"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>

namespace kavex::json {

const Array kEmptyArray;
const Object kEmptyObject;

// The limit is what set_heap can store, a length of 48 bits. It is tested before the allocation,
// so a refused length leaves nothing to free. The extra byte holds a terminating zero that the
// stored length does not count.
void String::init_heap(const char* s, std::size_t n) {
    if (n >= (std::size_t{1} << 48)) throw std::length_error("string too long");
    auto* p = static_cast<char*>(::operator new(n + 1));
    std::memcpy(p, s, n);
    p[n] = 0;
    set_heap(p, n, kHeap);
}

// Packs the block's address into bytes 0 to 7 and the length into the six after it, low 32 bits
// first: a length of 0x100000005 is kept as 5 and 1. The tag must name where the block came from,
// because release_heap chooses by it alone.
void String::set_heap(char* p, std::size_t n, unsigned char tag) noexcept {
    std::memcpy(buf_, &p, sizeof p);
    const auto lo = static_cast<std::uint32_t>(n);
    const auto hi = static_cast<std::uint16_t>(n >> 32);
    std::memcpy(buf_ + 8, &lo, sizeof lo);
    std::memcpy(buf_ + 12, &hi, sizeof hi);
    tag_ = tag;
}

// Uses the arena only for text too long to be held inline. Without an arena, or when the arena has
// no block to give, the result is an ordinary string, so callers need not tell the cases apart.
String String::in_arena(std::string_view s, Arena* arena) {
    String out;
    const std::size_t n = s.size();
    if (n <= kInline || !arena) {
        out.init(s.data(), n);
        return out;
    }
    auto* p = static_cast<char*>(arena->take(n + 1, 1));
    if (!p) {
        out.init_heap(s.data(), n);
        return out;
    }
    std::memcpy(p, s.data(), n);
    p[n] = 0;
    out.set_heap(p, n, kArenaHeap);
    return out;
}

// Call this only for a string that holds a block. The address and tag stay as they were, so the
// string must be overwritten or dropped right after.
void String::release_heap() noexcept {
    if (tag_ == kArenaHeap) Arena::release(heap_ptr());
    else ::operator delete(const_cast<char*>(heap_ptr()));
}

void String::assign(const char* s, std::size_t n) {
    // The source may lie inside this string: copy before letting go.
    String copy;
    // A throw while copying leaves this string with its old text, since nothing has been released
    // yet.
    copy.init(s, n);
    release();
    take(copy);
}

std::ostream& operator<<(std::ostream& os, const String& s) { return os << s.view(); }

// Lays the container and its elements out in one allocation, the header first and the slots right
// behind it: room for three values costs sizeof(Self) + 48 bytes. The slots are raw and the size
// is 0; the caller constructs elements and raises the size itself. An arena that gives nothing is
// replaced by the heap.
template <class Self, class Elem>
Self* ContainerSlots<Self, Elem>::make_with_room(std::size_t capacity, Arena* arena) {
    const std::size_t bytes = sizeof(Self) + capacity * sizeof(Elem);
    void* block = arena ? arena->take(bytes, alignof(Self)) : nullptr;
    const bool in_arena = block != nullptr;
    if (!block) block = ::operator new(bytes);
    auto* c = new (block) Self();
    c->arena_block_ = in_arena;
    c->data_ = reinterpret_cast<Elem*>(c + 1);
    c->capacity_ = static_cast<std::uint32_t>(capacity);
    // Tells free_buffer that data_ points into the middle of a block and must not be deleted on
    // its own.
    c->shared_block_ = true;
    return c;
}

// The elements go first, because free_buffer forgets where they are.
template <class Self, class Elem>
ContainerSlots<Self, Elem>::~ContainerSlots() {
    destroy_elements();
    free_buffer();
}

// Moves elements as bytes, with no constructor or destructor run: the source slots must not be
// destroyed afterwards, and the target slots must hold nothing alive. The ranges may overlap, as
// when a gap is opened or closed. A count of 0 returns early because the pointers may then be
// null.
template <class Self, class Elem>
void ContainerSlots<Self, Elem>::relocate(Elem* to, Elem* from, std::size_t n) noexcept {
    if (n) std::memmove(static_cast<void*>(to), static_cast<const void*>(from), n * sizeof(Elem));
}

// Keeps the buffer and its capacity, so a cleared container can be filled again without
// allocating.
template <class Self, class Elem>
void ContainerSlots<Self, Elem>::destroy_elements() noexcept {
    for (std::uint32_t i = 0; i < size_; ++i) data_[i].~Elem();
    size_ = 0;
}

// Destroys no elements; they must have been destroyed or moved away before. Dropping the shared
// flag matters when a container outgrows its block: the next buffer is a separate one and has to
// be deleted. The old slots then lie unused until the whole block goes.
template <class Self, class Elem>
void ContainerSlots<Self, Elem>::free_buffer() noexcept {
    if (!shared_block_ && data_) ::operator delete(static_cast<void*>(data_));
    data_ = nullptr;
    capacity_ = 0;
    shared_block_ = false;
}

// Takes over the elements of `o` and leaves it empty. This container must have no elements left,
// because its size is overwritten without destroying anything. A separate buffer simply changes
// hands, while elements in a shared block are moved into a buffer owned here, reusing the present
// one if it is large enough.
template <class Self, class Elem>
void ContainerSlots<Self, Elem>::adopt_slots(ContainerSlots& o) noexcept {
    if (o.shared_block_) {
        // The source's buffer goes with its block: the elements move over.
        if (capacity_ < o.size_) {
            free_buffer();
            data_ = static_cast<Elem*>(::operator new(o.size_ * sizeof(Elem)));
            capacity_ = o.size_;
        }
        relocate(data_, o.data_, o.size_);
    } else {
        free_buffer();
        data_ = o.data_;
        capacity_ = o.capacity_;
        // Without this both containers would delete the same buffer.
        o.data_ = nullptr;
        o.capacity_ = 0;
    }
    size_ = o.size_;
    o.size_ = 0;
}

// Only ever enlarges; a smaller or equal request does nothing. Capacities are kept in 32 bits,
// hence the limit. The new buffer is allocated before anything changes, so a failed allocation
// leaves the container intact. Growing invalidates pointers and references to elements.
template <class Self, class Elem>
void ContainerSlots<Self, Elem>::grow_to(std::size_t capacity) {
    if (capacity <= capacity_) return;
    if (capacity > 0xffffffffu) throw std::length_error("JSON container too large");
    auto* fresh = static_cast<Elem*>(::operator new(capacity * sizeof(Elem)));
    relocate(fresh, data_, size_);
    const std::uint32_t n = size_;
    size_ = 0;
    free_buffer();
    data_ = fresh;
    capacity_ = static_cast<std::uint32_t>(capacity);
    size_ = n;
}

template <class Self, class Elem>
void ContainerSlots<Self, Elem>::make_room() {
    // Grows 0, 4, 8, 16 and so on. The multiplication is done in std::size_t, so that doubling a
    // capacity of 2^31 reaches the check in grow_to instead of wrapping to 0.
    grow_to(capacity_ ? capacity_ * std::size_t{2} : 4);
}

// The template's member functions are defined here, so the two kinds of container in use are
// instantiated here for the rest of the program.
template class ContainerSlots<Object, Object::Member>;
template class ContainerSlots<Array, Value>;

namespace {
// Can never be a real position: a capacity is at most 0xffffffff, so the last position is
// 0xfffffffe.
constexpr std::uint32_t kEmptySlot = 0xffffffffu;

std::size_t hash_key(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }
}  // namespace

// A key given twice keeps its first place and takes the last value.
Object::Object(std::initializer_list<Member> members) {
    reserve(members.size());
    for (const auto& m : members) insert_or_assign(m.first, m.second);
}

Object::Object(const Object& other) {
    if (other.size_ == 0) return;
    grow_to(other.size_);
    // The size rises only after a member is complete, so if a copy throws, the base destructor
    // destroys exactly the members that were built.
    for (; size_ < other.size_; ++size_) new (data_ + size_) Member(other.data_[size_]);
    // The members are copied in the same order, so the stored positions hold for the copy without
    // hashing again.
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

// The old members must be cleared before adopt, which expects no elements here. The self test
// keeps clear from destroying the very members to be moved.
Object& Object::operator=(Object&& other) noexcept {
    if (this != &other) {
        clear();
        adopt(other);
    }
    return *this;
}

Object::~Object() = default;


void Object::adopt(Object& o) noexcept {
    adopt_slots(o);
    index_ = std::move(o.index_);
}

void Object::reserve(std::size_t n) { grow_to(n); }

// Indexes all current members afresh, so the size must already be up to date. The table is a power
// of two, at least 64 and at least twice the member count: 32 members get 64 slots, 33 get 128. At
// least half the slots thus stay empty, which is what ends the probing loops.
void Object::rebuild_index() {
    std::size_t cap = 64;
    while (cap < size_ * std::size_t{2}) cap <<= 1;
    if (!index_) index_ = std::make_unique<std::vector<std::uint32_t>>();
    index_->assign(cap, kEmptySlot);
    for (std::size_t i = 0; i < size_; ++i) index_insert(i);
}

// Linear probing: from the slot the hash selects, step on to the first empty one, wrapping at the
// end (127 is followed by 0 in a table of 128). The mask works because the table size is a power
// of two. Equal keys are not looked for, so the caller must know the key is new.
void Object::index_insert(std::size_t i) {
    auto& slots = *index_;
    const std::size_t mask = slots.size() - 1;
    std::size_t pos = hash_key(data_[i].first) & mask;
    while (slots[pos] != kEmptySlot) pos = (pos + 1) & mask;
    slots[pos] = static_cast<std::uint32_t>(i);
}

// Gives the member's position, or -1. Without an index the members are compared one by one.
std::ptrdiff_t Object::index_of(std::string_view key) const noexcept {
    if (!index_) {
        for (std::size_t i = 0; i < size_; ++i)
            if (data_[i].first == key) return static_cast<std::ptrdiff_t>(i);
        return -1;
    }
    const auto& slots = *index_;
    const std::size_t mask = slots.size() - 1;
    std::size_t pos = hash_key(key) & mask;
    // An empty slot proves the key absent, because single slots are never emptied: a removal
    // rebuilds the whole table.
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

// An existing key keeps its place and only its value is replaced; a new one is appended. The
// returned reference lasts until the members move, through growth or removal.
Value& Object::insert_or_assign(String key, Value value) {
    auto i = index_of(key);
    if (i >= 0) {
        auto& slot = data_[static_cast<std::size_t>(i)].second;
        slot = std::move(value);
        return slot;
    }
    if (size_ == capacity_) make_room();
    new (data_ + size_) Member(std::move(key), std::move(value));
    ++size_;
    if (index_) {
        // Keeps the table at most half full: with 64 slots, the 33rd member triggers the rebuild.
        // The size already counts the new member here, so the rebuild includes it and no separate
        // insert is needed.
        if (size_ * std::size_t{2} > index_->size()) rebuild_index();
        else index_insert(size_ - 1);
    } else if (size_ > kIndexThreshold) {
        rebuild_index();
    }
    return data_[size_ - 1].second;
}

// A missing key is added with a default value, so reading through this can change the object.
Value& Object::operator[](std::string_view key) {
    if (auto* v = find(key)) return *v;
    return insert_or_assign(String(key), Value());
}

// Closes the gap by moving all later members down one place, which keeps their order: a, b, c, d
// without b becomes a, c, d. The cost grows with the number of members behind it.
bool Object::shift_remove(std::string_view key) {
    auto i = index_of(key);
    if (i < 0) return false;
    auto idx = static_cast<std::size_t>(i);
    data_[idx].~Member();
    relocate(data_ + idx, data_ + idx + 1, size_ - idx - 1);
    --size_;
    // The positions of the moved members have changed, and the freed slot in the table could cut a
    // probing chain short.
    if (index_) rebuild_index();
    return true;
}

// Fills the gap with the last member, so only one member moves but the order changes: a, b, c, d
// without b becomes a, d, c.
bool Object::swap_remove(std::string_view key) {
    auto i = index_of(key);
    if (i < 0) return false;
    auto idx = static_cast<std::size_t>(i);
    data_[idx].~Member();
    // When the removed member is the last, its slot is already dead and there is nothing to move
    // in.
    if (idx + 1 != size_) relocate(data_ + idx, data_ + size_ - 1, 1);
    --size_;
    if (index_) rebuild_index();
    return true;
}

void Object::clear() noexcept {
    destroy_elements();
    // The index must go along with the members, since its positions would lead to destroyed slots.
    index_.reset();
}

bool operator==(const Object& a, const Object& b) {
    // Equal members in any order, as the usual JSON equality has it. Where
    // both hold a key at the same place (a copy and its original, mostly)
    // the pair is compared there without a lookup: keys are unique, so the
    // lookup would find that very member.
    if (a.size() != b.size()) return false;
    // Steps through b alongside the loop over a; the equal sizes keep it from passing the end.
    // They also make one direction enough: if each unique key of a is found in b, b has no other.
    auto at = b.begin();
    for (const auto& [k, v] : a) {
        const Value* other = at->first == k ? &at->second : b.find(k);
        ++at;
        if (!other || !(*other == v)) return false;
    }
    return true;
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
        adopt_slots(other);
    }
    return *this;
}

Array::~Array() = default;

// Opens `n` raw slots at `at` and counts them in the size at once, so the caller must construct
// values there before anything else touches the array. With 5 elements, a gap of 2 at position 2
// moves elements 2 to 4 to places 4 to 6 and the size becomes 7. Growth at least doubles the
// capacity, which keeps repeated inserts cheap.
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
    // The position is turned into a number first, because make_gap may replace the buffer that
    // `pos` points into. The value is a parameter of its own, so it may have been copied from this
    // same array.
    const auto at = static_cast<std::size_t>(pos - data_);
    make_gap(at, 1);
    new (data_ + at) Value(std::move(v));
    return data_ + at;
}

Array::iterator Array::erase(const_iterator pos) { return erase(pos, pos + 1); }

// Removes the half-open range from `first` up to `last`: with 6 elements, erasing 1 to 3 destroys
// elements 1 and 2, moves the other three to places 1 to 3 and leaves 4. An empty range changes
// nothing. The capacity is kept.
Array::iterator Array::erase(const_iterator first, const_iterator last) {
    const auto from = static_cast<std::size_t>(first - data_);
    const auto to = static_cast<std::size_t>(last - data_);
    for (std::size_t i = from; i < to; ++i) data_[i].~Value();
    relocate(data_ + from, data_ + to, size_ - to);
    size_ -= static_cast<std::uint32_t>(to - from);
    return data_ + from;
}

void Array::reserve(std::size_t n) { grow_to(n); }

// Shrinking keeps the buffer. Enlarging allocates exactly `n` slots, without the doubling of
// make_gap, and fills the new ones with default values.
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

// Elements in a shared block are moved across rather than exchanged by pointer, so iterators and
// references into either array must not be used after a swap.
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

// Non-negative numbers become U64 and only negative ones I64. Equality compares kinds first, so 5
// must have the same kind whether it came from a signed or an unsigned source.
Value::Value(long long v) noexcept {
    if (v >= 0) {
        u_ = static_cast<std::uint64_t>(v);
        set_kind(Kind::U64);
    } else {
        i_ = static_cast<std::int64_t>(v);
        set_kind(Kind::I64);
    }
}

// JSON has no form for infinities or NaN, so they are stored as null.
Value::Value(double d) noexcept {
    if (std::isfinite(d)) {
        f_ = d;
        set_kind(Kind::F64);
    } else {
        set_kind(Kind::Null);
    }
}

// An empty array is stored as a null pointer and costs no allocation; code that reads a_ has to
// allow for that. Otherwise the array header gets a heap block of its own, apart from its
// elements.
Value::Value(Array a) {
    a_ = a.empty() ? nullptr : new Array(std::move(a));
    set_kind(Kind::Array);
}

Value::Value(Object o) {
    o_ = o.empty() ? nullptr : new Object(std::move(o));
    set_kind(Kind::Object);
}

// The object starts with no members: the room is there to be filled directly, with the size raised
// member by member. For 0 the pointer stays null, the usual form of an empty object.
Value Value::object_with_room(std::size_t n) {
    Value out;
    out.o_ = n ? Object::make_with_room(n) : nullptr;
    out.set_kind(Kind::Object);
    return out;
}

Value Value::array_with_room(std::size_t n) {
    Value out;
    out.a_ = n ? Array::make_with_room(n) : nullptr;
    out.set_kind(Kind::Array);
    return out;
}

// Copies into raw storage; what holds no block of its own (numbers, short
// strings, empty containers) is copied as its sixteen bytes.
inline void Value::copy_into(Value* to, const Value& from) {
    // Kinds before String hold no memory, and Object is the only one left for the last branch of
    // the choice. A byte copy of a value that did own a block would make two owners of it.
    const Kind k = from.kind();
    const bool no_block = k < Kind::String || (k == Kind::String  ? from.s_.is_inline()
                                               : k == Kind::Array ? from.a_ == nullptr
                                                                  : from.o_ == nullptr);
    if (no_block)
        std::memcpy(static_cast<void*>(to), static_cast<const void*>(&from), sizeof(Value));
    else
        new (to) Value(from);
}

// The value is copied before the key, and the caller counts the member only once both exist.
inline void Value::copy_into(Object::Member* to, const Object::Member& from) {
    copy_into(&to->second, from.second);
    if (from.first.is_inline()) {
        std::memcpy(static_cast<void*>(&to->first), static_cast<const void*>(&from.first), sizeof(String));
        return;
    }
    try {
        new (&to->first) String(from.first);
    } catch (...) {
        // The finished value belongs to a member that is not counted yet, so nobody else would
        // release it.
        to->second.~Value();
        throw;
    }
}

// A copied container takes one block of the exact size, so a copy costs one
// allocation per container and lies together; while it is filled it is held
// by a value, which releases what was built when an element's copy throws.
Value::Value(const Value& o) {
    switch (o.kind()) {
        case Kind::String: new (&s_) String(o.s_); break;
        case Kind::Array: {
            // The capacity is the exact element count, so the loop below runs until the block is
            // full. Nested containers come back to this constructor through copy_into, one level
            // of recursion per level of nesting.
            Value copy = array_with_room(o.a_ ? o.a_->size_ : 0);
            if (Array* a = copy.a_)
                for (const Value* from = o.a_->data_; a->size_ < a->capacity_; ++a->size_)
                    copy_into(a->data_ + a->size_, from[a->size_]);
            a_ = copy.a_;
            // The block now belongs to this value; turning the holder into null keeps its
            // destructor from releasing it.
            copy.set_kind(Kind::Null);
            break;
        }
        case Kind::Object: {
            Value copy = object_with_room(o.o_ ? o.o_->size_ : 0);
            if (Object* c = copy.o_) {
                for (const Object::Member* from = o.o_->data_; c->size_ < c->capacity_; ++c->size_)
                    copy_into(c->data_ + c->size_, from[c->size_]);
                if (o.o_->index_) c->index_ = std::make_unique<std::vector<std::uint32_t>>(*o.o_->index_);
            }
            o_ = copy.o_;
            copy.set_kind(Kind::Null);
            break;
        }
        default: std::memcpy(raw_, o.raw_, sizeof raw_); break;
    }
    set_kind(o.kind());
}

Value& Value::operator=(const Value& o) {
    if (this != &o) {
        // The copy is complete before the old content is let go, so the source may be part of this
        // value's own tree, and a throw leaves this value unchanged.
        Value copy(o);
        *this = std::move(copy);
    }
    return *this;
}

// Arrays and objects are released without a size: a reader's container
// shares its block with its elements. A whole tree goes down in one walk, so
// that blocks of one arena chunk are given back together.
void Value::destroy_array() noexcept {
    // A null pointer is an empty array. Otherwise a_ still holds the old address afterwards, so
    // the value must be given new content or end its life next.
    if (!a_) return;
    ArenaReleaser r;
    drop_array(a_, r);
}
void Value::destroy_object() noexcept {
    if (!o_) return;
    ArenaReleaser r;
    drop_object(o_, r);
}

// The kinds that may hold memory come last.
static_assert(Kind::F64 < Kind::String && Kind::String < Kind::Array && Kind::Array < Kind::Object);

// Arena blocks are handed to the releaser, heap blocks are freed at once, and inline text needs
// nothing. The string itself is not reset.
inline void Value::drop_string(String& s, ArenaReleaser& r) noexcept {
    if (s.is_inline()) return;
    if (s.tag_ == String::kArenaHeap) r.add(s.heap_ptr());
    else s.release_heap();
}

void Value::drop_value(Value& v, ArenaReleaser& r) noexcept {
    switch (v.kind()) {
        case Kind::String:
            drop_string(v.s_, r);
            break;
        case Kind::Array:
            if (v.a_) drop_array(v.a_, r);
            break;
        case Kind::Object:
            if (v.o_) drop_object(v.o_, r);
            break;
        default: break;
    }
}

namespace {
// A teardown reads each container's block once, long after the reading of
// the tree wrote it, and waits on memory rather than on its own work.
// A reader's arena holds the blocks in the order their containers closed, so
// that a walk of its tree moves up through memory, a few lines per block: the
// lines some way ahead of each block are fetched as it goes, as a stream
// would be (a prefetch never faults, wherever the block came from).
inline void prefetch_ahead(const void* block) noexcept {
    // Covers six lines of 64 bytes, from 4096 to 4479 bytes past the block's start. The address is
    // computed as an integer because it may lie outside the block, where pointer arithmetic is not
    // defined.
    constexpr std::uintptr_t kAhead = 4096, kLines = 6;
    const auto at = reinterpret_cast<std::uintptr_t>(block) + kAhead;
    for (std::uintptr_t line = 0; line < kLines; ++line)
        __builtin_prefetch(reinterpret_cast<const void*>(at + 64 * line));
}
}  // namespace

// A container's destructor would only empty it again: once its elements are
// gone and its buffer (and index) let go of, its block is given back as it is.
// Nothing is written into a block that goes: only what it points to is let go of.
void Value::drop_array(Array* a, ArenaReleaser& r) noexcept {
    prefetch_ahead(a);
    Value* e = a->data_;
    for (std::uint32_t i = 0, n = a->size_; i < n; ++i) {
        // Testing the kind here spares a call for each number, bool and null.
        if (e[i].kind() >= Kind::String) drop_value(e[i], r);
    }
    if (!a->shared_block_ && e) ::operator delete(static_cast<void*>(e));
    // This comes last, since the flags and the buffer address are read from the block being given
    // back.
    if (a->arena_block_) r.add(a);
    else ::operator delete(static_cast<void*>(a));
}

void Value::drop_object(Object* o, ArenaReleaser& r) noexcept {
    prefetch_ahead(o);
    Object::Member* m = o->data_;
    for (std::uint32_t i = 0, n = o->size_; i < n; ++i) {
        drop_string(m[i].first, r);
        if (m[i].second.kind() >= Kind::String) drop_value(m[i].second, r);
    }
    // The index is an allocation of its own, and no destructor runs for the object, so it has to
    // be freed by hand.
    if (o->index_) o->index_.reset();
    if (!o->shared_block_ && m) ::operator delete(static_cast<void*>(m));
    if (o->arena_block_) r.add(o);
    else ::operator delete(static_cast<void*>(o));
}

// Creates the array behind a null pointer on demand, so the result is null only for a value of
// another kind. Even a caller that just looks may therefore allocate.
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

// Accepts an I64 that is not negative, but never a double, not even 1.0.
std::optional<std::uint64_t> Value::as_u64() const noexcept {
    if (auto* u = if_u64()) return *u;
    if (auto* i = if_i64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const noexcept {
    if (auto* i = if_i64()) return *i;
    // Refuses what does not fit: 9223372036854775807 passes, 9223372036854775808 gives nothing.
    if (auto* u = if_u64(); u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(*u);
    return std::nullopt;
}

// Converts any number, but integers beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
std::optional<double> Value::as_f64() const noexcept {
    if (auto* f = if_f64()) return *f;
    if (auto* u = if_u64()) return static_cast<double>(*u);
    if (auto* i = if_i64()) return static_cast<double>(*i);
    return std::nullopt;
}

const Value& Value::operator[](std::string_view key) const noexcept {
    // One null shared by all failed lookups; being static, it can be returned by reference and
    // outlives any tree.
    static const Value null_value;
    auto* v = get(key);
    return v ? *v : null_value;
}

// A value of another kind is replaced by an empty object and its old content is lost. The
// replacement holds a null pointer, which if_object then turns into a real object, so the
// dereference has a target.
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
        // Compared as doubles, so 0.0 and -0.0 are equal.
        case Kind::F64: return a.f_ == b.f_;
        case Kind::String: return a.s_ == b.s_;
        case Kind::Array: return *a.if_array() == *b.if_array();
        case Kind::Object: return *a.if_object() == *b.if_object();
    }
    return false;
}

// Follows a JSON Pointer: "/a~1b/0" takes member "a/b" and then element 0. An empty pointer names
// the root, and one without a leading slash names nothing.
const Value* pointer(const Value& root, std::string_view ptr) noexcept {
    if (ptr.empty()) return &root;
    if (ptr.front() != '/') return nullptr;
    const Value* cur = &root;
    std::size_t pos = 1;
    while (true) {
        auto next = ptr.find('/', pos);
        // A trailing slash gives an empty last token, which is a valid member name in an object
        // but no index in an array.
        std::string_view raw = ptr.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
        std::string token;
        token.reserve(raw.size());
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Escapes are decoded in a single pass, so "~01" gives "~1" and not a slash. A "~"
            // before anything else is kept as it stands.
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
            // Leading zeros are refused, so an element has one spelling only: "0" is an index,
            // "01" is not.
            if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
            std::size_t idx = 0;
            for (char c : token) {
                if (c < '0' || c > '9') return nullptr;
                // An index past any array's size names nothing; never let it wrap.
                if (idx > a->size()) return nullptr;
                // With 3 elements, "12" becomes 1 and then 12, and fails the bound below; "1234"
                // already stops at its third digit, because 12 exceeds 3.
                idx = idx * 10 + static_cast<std::size_t>(c - '0');
            }
            cur = idx < a->size() ? &(*a)[idx] : nullptr;
        } else {
            // A scalar has nothing inside it for the remaining token to name.
            return nullptr;
        }
        if (!cur) return nullptr;
        if (next == std::string_view::npos) return cur;
        pos = next + 1;
    }
}

void wipe_value(Value& value) noexcept {
    // Iterative: a tree is as deep as its reader allowed, and no deeper is assumed.
    Value* stack[64];
    // Takes the pointers that find no place among the 64: an array of 100 elements puts 64 on the
    // stack and 36 here. The pointers stay valid because the walk changes text but never the shape
    // of the tree.
    std::vector<Value*> more;
    std::size_t top = 0;
    auto push = [&](Value* v) {
        if (top < std::size(stack)) stack[top++] = v;
        else more.push_back(v);  // cannot throw in practice: a deep tree is rare and small
    };
    push(&value);
    while (top > 0 || !more.empty()) {
        Value* v;
        if (!more.empty()) {
            v = more.back();
            more.pop_back();
        } else {
            v = stack[--top];
        }
        if (String* s = v->if_string()) {
            s->wipe_in_place();
        } else if (v->is_array()) {
            for (Value& e : *v->if_array()) push(&e);
        } else if (v->is_object()) {
            for (auto& [key, member] : *v->if_object()) {
                // Keys change without the index being rebuilt, so lookups in the object cannot be
                // relied on afterwards.
                key.wipe_in_place();
                push(&member);
            }
        }
    }
}

// Takes a U64 value, or a string of decimal digits with an optional leading plus: "+5" and "005"
// both give 5. Negative numbers, doubles, "-5", "" and "+" give nothing.
std::optional<std::uint64_t> parse_signed_integer_value(const Value& v) {
    if (auto* u = v.if_u64()) return *u;
    auto* s = v.if_string();
    if (!s) return std::nullopt;
    std::string_view digits = *s;
    // std::from_chars does not accept a plus sign, so it is removed here.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t out = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // Catches digits beyond 64 bits, such as 18446744073709551616.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return out;
}

}  // namespace kavex::json
