// Stand-in for the weights-file message until the weights-file reader provides it.
#pragma once

namespace pbtamrik {

class Net {};

}  // namespace pbtamrik
