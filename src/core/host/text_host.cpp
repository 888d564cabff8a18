// Host side of the word split: non-ASCII texts are lowered by the host's own
// str.lower(), so Unicode case rules (special casings included) are the host's.
#include "core/host/args.hpp"
#include "core/host/host.hpp"
#include "core/text.hpp"

namespace vk::host {
namespace {

std::string host_lower(std::string_view s) {
    if (host_callable_here()) {
        py::gil_scoped_acquire gil;
        try {
            py::object low = str_from_pass(s).attr("lower")();
            return utf8_pass(py::reinterpret_borrow<py::str>(low));
        } catch (py::error_already_set& e) {
            rethrow_host_error(e);
        }
    }
    // The interpreter is going away: ASCII letters only.
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

void install_text_hooks() { text::set_lower_hook(&host_lower); }

}  // namespace vk::host
