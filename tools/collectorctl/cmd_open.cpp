/*
 * Opens the store in the data directory and prints its `meta` table as one JSON object, ordered by
 * key. Nothing is printed until the last row is read, so a failing step leaves no partial output.
 */
#include "cli.hpp"
#include "collector/store.hpp"
#include "output.hpp"

namespace ambrel::cli {

int cmd_open(const Args& args) {
    if (!args.positional.empty()) return usage("open takes no arguments; usage: collectorctl open --data-dir DIR");
    auto db = store::open(data_dir(args));
    if (!db.ok()) return fail(db.error().message);
    auto st = db->prepare("SELECT k, v FROM meta ORDER BY k");
    if (!st.ok()) return fail(st.error().message);
    Json out = Json::object();
    for (;;) {
        auto row = st->step();
        if (!row.ok()) return fail(row.error().message);
        if (!row.value()) break;
        // SQL NULL becomes JSON null; other values are printed as strings.
        out[std::string(st->text(0))] = st->is_null(1) ? Json(nullptr) : Json(std::string(st->text(1)));
    }
    print_json(out);
    return 0;
}

}  // namespace ambrel::cli
