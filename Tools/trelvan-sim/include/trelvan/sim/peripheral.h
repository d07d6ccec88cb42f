// Base of every peripheral model: a register block at a fixed address.
//
// A model is the hardware's behaviour only. The bus calls read/write with the
// offset inside the block and the access width in bytes (1, 2 or 4); byte and
// halfword accesses carry the value in the low bits.
//
// Every model keeps all its mutable state in one trivially copyable State
// struct (Model<State>), so that saving and restoring a model is a byte copy.
// Configuration set by a test (fault injection, scripted values) and logs kept
// for tests live outside it.
//
// Most blocks are written as a register table (RegisterModel): one row per
// register with its offset, name, access, reset value, implemented bits and,
// where the register does more than store a value, its read and write
// behaviour. Decoding an offset, refusing a narrow or unaligned access,
// flagging an unmodelled offset or a wrong-direction access, and the bounds of
// the stored values are all in RegisterModel.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace trelvan::sim {

class Board;

class Peripheral {
public:
    Peripheral(Board& board, std::string name, uint32_t base, uint32_t size)
        : board_(board), name_(std::move(name)), base_(base), size_(size) {}
    virtual ~Peripheral() = default;
    Peripheral(const Peripheral&) = delete;
    Peripheral& operator=(const Peripheral&) = delete;

    const std::string& name() const { return name_; }
    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }
    bool contains(uint32_t addr) const { return addr - base_ < size_; }

    // Restores the documented reset values; called at board reset.
    virtual void reset() {}
    virtual uint32_t read(uint32_t offset, unsigned size) = 0;
    virtual void write(uint32_t offset, unsigned size, uint32_t value) = 0;

    // The model's whole mutable state as bytes, and back. restore_state()
    // refuses bytes of another size (SimError).
    virtual std::vector<uint8_t> save_state() const = 0;
    virtual void restore_state(std::span<const uint8_t> bytes) = 0;

protected:
    // Records a guest mistake (bad offset, access while unclocked, ...).
    void flag(const std::string& message);
    // Throws SimError unless a saved state has the size this model saves.
    void check_state_size(size_t got, size_t want) const;
    Board& board_;

private:
    std::string name_;
    uint32_t base_;
    uint32_t size_;
};

// A model whose state is the plain struct State, held in s_.
template <class State>
class Model : public Peripheral {
    static_assert(std::is_trivially_copyable_v<State>, "a model's state must be plain data");

public:
    using Peripheral::Peripheral;

    std::vector<uint8_t> save_state() const override {
        const auto* p = reinterpret_cast<const uint8_t*>(&s_);
        return {p, p + sizeof(State)};
    }
    void restore_state(std::span<const uint8_t> bytes) override {
        check_state_size(bytes.size(), sizeof(State));
        std::memcpy(&s_, bytes.data(), sizeof(State));
    }

protected:
    State s_{};
};

// Helpers of RegisterModel: "+0x1C"; the SimError for a table whose row is
// unaligned, outside the block or its stored values, or given twice.
std::string offset_text(uint32_t offset);
[[noreturn]] void bad_register_table(uint32_t offset);

enum class RegAccess : uint8_t { ReadWrite, ReadOnly, WriteOnly };

// One row of the register table of model M. A register without a read
// behaviour reads its stored value; one without a write behaviour stores the
// written value's implemented bits (the others read 0).
template <class M>
struct Register {
    uint32_t offset;
    const char* name;
    RegAccess access = RegAccess::ReadWrite;
    uint32_t reset = 0;
    uint32_t bits = 0xFFFFFFFF;                               // implemented bits
    uint32_t (M::*read)(uint32_t& stored) = nullptr;          // the value the bus sees
    void (M::*write)(uint32_t& stored, uint32_t value) = nullptr;
};

// A block of 32-bit registers that takes aligned word accesses only. State
// must hold the stored register values as `std::array<uint32_t, N> regs`,
// indexed by offset / 4.
template <class M, class State>
class RegisterModel : public Model<State> {
public:
    using Table = std::span<const Register<M>>;

    RegisterModel(Board& board, std::string name, uint32_t base, uint32_t size, Table table)
        : Model<State>(board, std::move(name), base, size), table_(table), rows_(size / 4, nullptr) {
        for (const auto& r : table_) {
            if (r.offset % 4 || r.offset / 4 >= rows_.size() || r.offset / 4 >= this->s_.regs.size() ||
                rows_[r.offset / 4])
                bad_register_table(r.offset);
            rows_[r.offset / 4] = &r;
        }
    }

    void reset() override {
        this->s_ = State{};
        reset_registers();
    }

    uint32_t read(uint32_t offset, unsigned size) override {
        const Register<M>* r = decode(offset, size, false);
        if (!r) return 0;
        uint32_t& stored = this->s_.regs[offset / 4];
        return r->read ? (static_cast<M&>(*this).*(r->read))(stored) : stored;
    }

    void write(uint32_t offset, unsigned size, uint32_t value) override {
        const Register<M>* r = decode(offset, size, true);
        if (!r) return;
        uint32_t& stored = this->s_.regs[offset / 4];
        if (r->write) (static_cast<M&>(*this).*(r->write))(stored, value);
        else stored = value & r->bits;
    }

    // The stored value of the register at `offset` (0 for an unmodelled one).
    uint32_t reg(uint32_t offset) const {
        return offset / 4 < this->s_.regs.size() ? this->s_.regs[offset / 4] : 0;
    }

protected:
    void reset_registers() {
        for (const auto& r : table_) this->s_.regs[r.offset / 4] = r.reset;
    }
    uint32_t& stored(uint32_t offset) { return this->s_.regs.at(offset / 4); }

    // Why the block refuses this access now (its clock is off, ...), or
    // nullptr when it takes it.
    virtual const char* refuses(const Register<M>&, bool /*write*/) const { return nullptr; }

private:
    // The row an access reaches, or nullptr (flagged) when it is refused.
    const Register<M>* decode(uint32_t offset, unsigned size, bool write) {
        const char* op = write ? "write" : "read";
        if (offset % 4) return refuse(std::string("unaligned ") + op + " at " + offset_text(offset) + ": ignored");
        const Register<M>* r = offset / 4 < rows_.size() ? rows_[offset / 4] : nullptr;
        if (!r) return refuse(std::string(op) + " of unmodelled offset " + offset_text(offset) + ": ignored");
        if (size != 4) return refuse(std::string("sub-word ") + op + " of " + r->name + ": ignored");
        if (const char* why = refuses(*r, write))
            return refuse(std::string(op) + (write ? " to " : " of ") + r->name + " while " + why + ": ignored");
        if (write && r->access == RegAccess::ReadOnly)
            return refuse(std::string("write to read-only ") + r->name + ": ignored");
        if (!write && r->access == RegAccess::WriteOnly)
            return refuse(std::string("read of write-only ") + r->name + ": reads 0");
        return r;
    }
    const Register<M>* refuse(const std::string& message) {
        this->flag(message);
        return nullptr;
    }
    Table table_;
    std::vector<const Register<M>*> rows_;  // by offset / 4
};

}  // namespace trelvan::sim
