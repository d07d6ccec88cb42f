// Base of every peripheral model: a register block at a fixed address.
//
// A model is the hardware's behaviour only. The bus calls read/write with the
// offset inside the block and the access width in bytes (1, 2 or 4); byte and
// halfword accesses carry the value in the low bits.
#pragma once

#include <cstdint>
#include <string>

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

protected:
    // Records a guest mistake (bad offset, access while unclocked, ...).
    void flag(const std::string& message);
    Board& board_;

private:
    std::string name_;
    uint32_t base_;
    uint32_t size_;
};

}  // namespace trelvan::sim
