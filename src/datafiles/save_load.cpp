// SaveLoad: the one command behind every action of the file dialog, and its local function
// ConvertToString.
//
// The arguments sort into `name`, `action` and `type` by their count alone; the action keyword
// is compared exactly. Every action acts on its own dialog, so two open dialogs never mix: the
// title, `datadir`, the lists and the fields read and written are those of one window, and OK
// closes that window only.
//
// The working directory changes only inside CHANGEDIR and MANUALCHANGEDIR, from the `cd` into
// the target until the listing returns to the start directory; a guard returns to the
// directory the command started in even when a step fails on the way.
#include <string>
#include <vector>

#include "datafiles/command_entry.h"
#include "datafiles/datafile_texts.h"
#include "datafiles/datafiles.h"
#include "datafiles/directories.h"
#include "datafiles/reads.h"
#include "shell/labels.h"

namespace qm::datafiles {

namespace {

using graphics::Handle;

bool isFileDialog(const graphics::Graphics& g, Handle h) {
    if (h == 0 || !g.exists(h) || g.object(h).type() != graphics::ObjectType::Figure) {
        return false;
    }
    return g.object(h).string("Tag") == texts::kDialogTag;
}

// The dialog an action acts on: the one given, else the one holding the control whose callback
// runs, else the current figure when it is a file dialog, else the only open file dialog.
Handle ownDialog(const World& world, Handle given) {
    const graphics::Graphics& g = world.graphics;
    if (given != 0) return given;
    if (g.inCallback()) {
        const Handle figure = g.figureOf(g.gcbo());
        if (isFileDialog(g, figure)) return figure;
    }
    if (isFileDialog(g, g.gcf())) return g.gcf();
    const std::vector<Handle> open = g.findobj(0, "Tag", Value::text(texts::kDialogTag));
    if (open.size() == 1) return open.front();
    throw RuntimeError(open.empty()
                           ? "There is no open file dialog."
                           : "More than one file dialog is open, and none of them is the current "
                             "figure.");
}

// One call of SaveLoad: its arguments and the controls of its dialog.
class Command {
public:
    Command(World& world, Handle dialog) : world_(world), g_(world.graphics), dialog_(dialog) {}

    // The arguments, by their count: (), (action), (name, action), (name, action, type); four
    // or more are all ignored.
    void sortArguments(const std::vector<Value>& args) {
        name_ = Value::empty();
        if (args.size() == 1) {
            action_ = args[0];
        } else if (args.size() == 2 || args.size() == 3) {
            name_ = args[0];
            action_ = args[1];
            if (args.size() == 3) type_ = args[2];
        }
    }

    void dispatch() {
        const Value action = read(action_, "action");
        if (isText(action, texts::kDisplayFile)) {
            displayFile();
        } else if (isText(action, texts::kInitialize)) {
            initialize();
        } else if (isText(action, texts::kChangeDir)) {
            changeDir();
        } else if (isText(action, texts::kManualChangeDir)) {
            manualChangeDir();
        } else if (isText(action, texts::kFile)) {
            file();
        } else if (isText(action, texts::kOkAction)) {
            ok();
        }
    }

private:
    // A variable that this call never set reads as [] after the platform's warning.
    Value read(const Value& variable, std::string_view variableName) const {
        if (!variable.isUndefined()) return variable;
        warnUnsetVariable(world_.out, variableName);
        return Value::empty();
    }

    Handle dialog() {
        if (dialog_ == 0) dialog_ = ownDialog(world_, 0);
        return dialog_;
    }

    Handle control(std::string_view tag) {
        return shell::labels::onlyControl(g_.findobj(dialog(), "Tag", Value::text(tag)),
                                          texts::kDialogTag, tag);
    }

    Value property(std::string_view tag, std::string_view name) {
        return g_.get(control(tag), name);
    }
    void setProperty(std::string_view tag, std::string_view name, Value v) {
        g_.set(control(tag), name, std::move(v));
    }
    void clearFileName() { setProperty(texts::kFileName, "String", Value::text("")); }

    // DISPLAY_FILE: the selected entry of the file list into the file-name field.
    void displayFile() {
        const Value files = property(texts::kFiles, "String");
        const Value pos = property(texts::kFiles, "Value");
        setProperty(texts::kFileName, "String", cellElement(files, pos));
    }

    // INITIALIZE: {name, name} as `datadir`, and the title that sets the dialog's mode.
    void initialize() {
        g_.set(dialog(), "UserData", Value::cellRow({name_, name_}));
        const Value type = read(type_, "type");
        if (isText(type, texts::kSaveType)) {
            setProperty(texts::kTitle, "String", Value::text(texts::kSavingTitle));
        } else if (isText(type, texts::kLoadType)) {
            setProperty(texts::kTitle, "String", Value::text(texts::kLoadingTitle));
        }
    }

    // CHANGEDIR: the popup's chosen entry, joined to the browse directory.
    void changeDir() {
        const Value directories = property(texts::kDirectories, "String");
        name_ = cellElement(directories, property(texts::kDirectories, "Value"));
        clearFileName();
        const Value datadir = g_.get(dialog(), "UserData");
        const std::string target =
            cellElement(datadir, 1).text() + texts::kSeparator + name_.text();
        WorkingDirectoryGuard guard;
        changeDirectory(target);
        listDirectory(datadir);
    }

    // MANUALCHANGEDIR: the typed directory, as typed, when it exists.
    void manualChangeDir() {
        name_ = property(texts::kCurrentDirectory, "String");
        const std::string typed = name_.isChar() && name_.rows() <= 1 ? name_.text() : "";
        if (!isDirectory(typed)) return;
        clearFileName();
        const Value datadir = g_.get(dialog(), "UserData");
        WorkingDirectoryGuard guard;
        changeDirectory(typed);
        listDirectory(datadir);
    }

    // The listing of the working directory: both lists, the directory field, and the browse
    // directory in `datadir`, which is written back last.
    void listDirectory(Value datadir) {
        const std::string curdir = currentDirectory();
        const bool root = curdir.back() == texts::kSeparator;
        const std::string browse = root ? curdir.substr(0, curdir.size() - 1) : curdir;
        const std::string prefix = root ? curdir : curdir + texts::kSeparator;
        if (!datadir.isCell()) {
            throw RuntimeError("Cell contents assignment to a non-cell array object.");
        }
        if (datadir.isEmpty()) datadir.resizeRow(1);
        datadir.setCell(1, Value::text(browse));
        const Value directories =
            convertToString(dir(prefix + std::string(texts::kDirectoryPattern)));
        const Value files = convertToString(dir(prefix + std::string(texts::kDataFilePattern)));

        setProperty(texts::kFiles, "Value", Value::scalar(1));
        setProperty(texts::kFiles, "String", files);
        setProperty(texts::kDirectories, "Value", Value::scalar(1));
        setProperty(texts::kDirectories, "String", directories);
        setProperty(texts::kCurrentDirectory, "String", Value::text(curdir));
        changeDirectory(cellElement(datadir, 2).text());
        g_.set(dialog(), "UserData", datadir);
    }

    // FILE: `name` into the file-name field.
    void file() { setProperty(texts::kFileName, "String", name_); }

    // OK: save or load the browse directory joined with the file-name field, as the title
    // says, then close the dialog. A failed save or load leaves it open.
    void ok() {
        const Value msg = property(texts::kTitle, "String");
        const bool saving = isText(msg, texts::kSavingTitle);
        if (!saving && !isText(msg, texts::kLoadingTitle)) return;
        name_ = property(texts::kFileName, "String");
        const Value datadir = g_.get(dialog(), "UserData");
        const Value path =
            Value::text(cellElement(datadir, 1).text() + texts::kSeparator + name_.text());
        if (saving) {
            savePopulationData(world_, path);
        } else {
            loadPopulationData(world_, path);
        }
        // The load may have run commands that closed the dialog; closing twice is no error.
        if (g_.exists(dialog())) g_.close(dialog());
    }

    World& world_;
    graphics::Graphics& g_;
    Handle dialog_;
    Value name_;
    Value action_;
    Value type_;
};

}  // namespace

Value convertToString(const Value& field) {
    const std::size_t count = field.numel();
    if (count == 0) return Value::cell(0, 0);
    if (!field.isStruct()) {
        throw RuntimeError("Attempt to reference field of non-structure array.");
    }
    if (!field.hasField("name")) throw RuntimeError("Reference to non-existent field 'name'.");
    Value str = Value::cell(1, count);
    for (std::size_t i = 1; i <= count; ++i) str.setCell(i, field.field(i, "name"));
    return str;
}

void saveLoad(World& world, const std::vector<Value>& args, Handle dialog) {
    Command command(world, dialog);
    command.sortArguments(args);
    command.dispatch();
}

FunctionEntry saveLoadEntry(World& world) {
    FunctionEntry convert = shell::commandEntry(
        std::string(texts::kConvertToString), 1, 1,
        [](const Args& args, int) { return Outputs{convertToString(args[0])}; });
    convert.qualifiedName = std::string(texts::kConvertToStringQualified);
    convert.line = texts::kConvertToStringLine;

    FunctionEntry entry = commandEntry(texts::kSaveLoad, -1,
                                       [&world](const Args& args) { saveLoad(world, args.all()); });
    entry.locals.push_back(std::move(convert));
    return entry;
}

}  // namespace qm::datafiles
