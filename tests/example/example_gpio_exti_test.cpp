// The GPIO and EXTI models on their own: levels, clock gating, edges, lines.
#include "example_fixture.h"

namespace example {
namespace {

class GpioModel : public ::testing::Test {
protected:
    Board board;
    Gpio& c = model<Gpio>(board, "GPIOC");
    Exti& exti = *board.find<Exti>();
    Rcc& rcc = *board.find<Rcc>();
    void clocks_on() {
        rcc.write(Rcc::kAhbEnr, 4, 1u << 12);
        rcc.write(Rcc::kApb2Enr, 4, 1u << 4);
    }
};

TEST_F(GpioModel, AccessWithoutItsClocksIsIgnoredAndFlagged) {
    c.write(Gpio::kMd, 4, 0x1);
    EXPECT_EQ(c.reg(Gpio::kMd), 0u);
    EXPECT_TRUE(board.trace().has_flag("GPIOC"));
    rcc.write(Rcc::kAhbEnr, 4, 1u << 12);  // port clock, no configuration clock
    c.write(Gpio::kMd, 4, 0x1);
    EXPECT_EQ(c.reg(Gpio::kMd), 0u);
    c.write(Gpio::kBsc, 4, 0x1);  // output data needs only the port clock
    EXPECT_EQ(c.reg(Gpio::kOdata), 1u);
}

// Byte and halfword lanes are not modelled: such an access must not pass for
// the low bits of the word.
TEST_F(GpioModel, NarrowOrUnalignedAccessesAreIgnoredAndFlagged) {
    clocks_on();
    c.write(Gpio::kPupd, 4, 0x5555u << 16);  // pins 8-15 pulled up: IDATA 0xFF00
    exti.write(Exti::kImr, 4, 0xFF00);
    struct Case { Peripheral& block; uint32_t offset; unsigned size; };
    for (Case k : {Case{c, Gpio::kIdata + 1, 1}, Case{c, Gpio::kIdata, 2}, Case{c, Gpio::kIdata + 1, 4},
                   Case{exti, Exti::kImr + 1, 1}, Case{exti, Exti::kImr, 2}}) {
        SCOPED_TRACE(::testing::Message() << k.block.name() << " +" << k.offset << " size " << k.size);
        board.trace().clear();
        EXPECT_EQ(k.block.read(k.offset, k.size), 0u);
        k.block.write(k.offset, k.size, 0xFFFFFFFF);
        EXPECT_EQ(board.trace().flags().size(), 2u);
    }
    EXPECT_EQ(c.reg(Gpio::kIdata), 0u);
    EXPECT_EQ(c.levels(), 0xFF00u);
    EXPECT_EQ(exti.reg(Exti::kImr), 0xFF00u);
}

TEST_F(GpioModel, LevelsFollowOutputPullAndOutsideDrive) {
    clocks_on();
    c.write(Gpio::kMd, 4, 1u << 0);          // pin 0 output
    c.write(Gpio::kPupd, 4, 1u << 2 | 2u << 4);  // pin 1 pull-up, pin 2 pull-down
    c.write(Gpio::kBsc, 4, 0x1);
    EXPECT_EQ(c.levels() & 0x7, 0b011);
    c.write(Gpio::kBsc, 4, 0x1u << 16 | 0x1);  // set wins over clear
    EXPECT_TRUE(c.level(0));
    c.write(Gpio::kBsc, 4, 0x1u << 16);
    EXPECT_FALSE(c.level(0));
    c.drive(1, false);
    c.drive(2, true);
    c.drive(0, true);  // an output is not overridden from outside
    EXPECT_EQ(c.levels() & 0x7, 0b100);
    EXPECT_EQ(c.read(Gpio::kIdata, 4) & 0x7, 0b100u);
    c.release(1);
    EXPECT_TRUE(c.level(1));
    c.write(Gpio::kOtyp, 4, 0x1);  // open drain released: behaves as an input
    c.write(Gpio::kBsc, 4, 0x1);
    EXPECT_TRUE(c.level(0)) << "driven high from outside";
}

TEST_F(GpioModel, SelectedEdgesOfTheSelectedPortPendTheLine) {
    clocks_on();
    c.write(Gpio::kPupd, 4, 1u << 26);            // pin 13 pull-up
    exti.write(Exti::kPsel1, 4, 2u << 20);        // line 13 from GPIOC
    exti.write(Exti::kFtsr, 4, 1u << 13);
    press_button(board);
    EXPECT_EQ(exti.pending(), 1u << 13) << "pending whatever IMR holds";
    EXPECT_FALSE(board.nvic().pending(16 + 44));
    exti.write(Exti::kImr, 4, 1u << 13);
    EXPECT_TRUE(board.nvic().pending(16 + 44)) << "unmasking a pending line raises its interrupt";
    exti.write(Exti::kPr, 4, 1u << 13);
    EXPECT_EQ(exti.pending(), 0u);
    release_button(board);
    EXPECT_EQ(exti.pending(), 0u) << "rising edge not selected";
    Gpio& a = model<Gpio>(board, "GPIOA");
    rcc.write(Rcc::kAhbEnr, 4, 1u << 12 | 1u << 10);
    a.write(Gpio::kPupd, 4, 1u << 26);
    a.drive(13, false);
    EXPECT_EQ(exti.pending(), 0u) << "line 13 follows GPIOC, not GPIOA";
}

TEST_F(GpioModel, LineGroupsRaiseTheirInterrupts) {
    exti.write(Exti::kImr, 4, 0xFFFF);
    struct Case { unsigned line; int irq; };
    for (Case k : {Case{0, 7}, Case{4, 11}, Case{5, 21}, Case{9, 21}, Case{10, 44}, Case{15, 44}}) {
        board.nvic().clear_pending(16 + k.irq);
        exti.write(Exti::kSwier, 4, 1u << k.line);
        EXPECT_TRUE(board.nvic().pending(16 + k.irq)) << "line " << k.line;
        exti.write(Exti::kPr, 4, 1u << k.line);
        EXPECT_EQ(exti.reg(Exti::kSwier), 0u);
    }
}

}  // namespace
}  // namespace example
