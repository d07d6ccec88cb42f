// The chip's peripheral models, installed on every board.
#pragma once

namespace trelvan::sim {

class Board;

// Adds every peripheral model of the chip to the board (one line each in
// models.cpp).
void install_models(Board& board);

}  // namespace trelvan::sim
