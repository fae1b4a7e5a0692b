#include "solver_continuity.hpp"

namespace plimo::native_solver {

void continuity_record_fill(NativeSolver&) {}
void limb_continuity_refine(NativeSolver&, const IkModel&, const IkTargetBlock&, uint8_t) {}

}  // namespace plimo::native_solver
