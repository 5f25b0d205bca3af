// Restore tab of the main window: choosing a run, its contents tree with check boxes, and the two
// restore commands. What needs no widget (the catalogue reads, the path rules) is in
// restore/restore.h, and the restore itself is the engine's restore job, which arkctl runs too;
// this file only moves data in and out of the tree and shows the job's progress.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalogue/text_rules.h"
#include "files/browse_folder.h"
#include "jobs/offsite_job.h"
#include "jobs/restore_job.h"
#include "log/error_handler.h"
#include "log/logger.h"
#include "platform/events.h"
#include "platform/ui_ports.h"
#include "restore/find_files.h"
#include "restore/restore.h"
#include "shell/store.h"
#include "ui/XP_ProgressBar.h"
#include "ui/contents_tree.h"
#include "ui/frmMain.h"
#include "ui/frmSelBackup.h"
#include "ui/restore_icons.h"
#include "ui/restore_view.h"

namespace ark {

namespace {

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

// Data roles of a contents-tree node: its key (a stored path), its image and its selected image.
constexpr int kKeyRole = Qt::UserRole;
constexpr int kImageRole = Qt::UserRole + 1;
constexpr int kSelectedImageRole = Qt::UserRole + 2;

std::string KeyOf(const QTreeWidgetItem* node) {
    return node->data(0, kKeyRole).toString().toStdString();
}
int ImageOf(const QTreeWidgetItem* node) {
    return node->data(0, kImageRole).toInt();
}
bool IsChecked(const QTreeWidgetItem* node) {
    return node->checkState(0) == Qt::Checked;
}

// Counts nesting of a flag for the length of a scope.
class FlagScope {
  public:
    explicit FlagScope(int& flag) : flag_(flag) { ++flag_; }
    ~FlagScope() { --flag_; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

  private:
    int& flag_;
};

// Stands in front of the installed ports for the length of a restore: the per-file failure boxes
// (critical, OK only) are kept for the closing summary instead of stopping the user at every file;
// every other box, the folder dialog and the shell go through unchanged.
class SummaryPorts : public UiPorts {
  public:
    SummaryPorts() = default;
    int MsgBox(const std::string& prompt, int style, const std::string& title) override {
        if ((style & 0x7) == kOkOnly && (style & 0x70) == kCritical) {
            kept.push_back(prompt);
            return kAnswerOk;
        }
        return inner->MsgBox(prompt, style, title);
    }
    std::string BrowseForFolder(const std::string& title) override { return inner->BrowseForFolder(title); }
    bool ShellOpen(const std::string& target, const std::string& verb, const std::string& folder) override {
        return inner->ShellOpen(target, verb, folder);
    }
    void Beep() override { inner->Beep(); }

    UiPorts* inner = nullptr;
    std::vector<std::string> kept;
};

// Puts SummaryPorts in front of the installed ports and the error handler's own box out of the
// way (each failure is still logged and written to the error report) for a scope.
class SummaryScope {
  public:
    SummaryScope() : display_(ErrHandler().DisplayMsgOnError()) {
        auto ports = std::make_unique<SummaryPorts>();
        ports_ = ports.get();
        ports_->inner = &Ui();
        previous_ = SetUiPorts(std::move(ports));
        ErrHandler().SetDisplayMsgOnError(false);
    }
    ~SummaryScope() {
        ErrHandler().SetDisplayMsgOnError(display_);
        SetUiPorts(std::move(previous_));
    }
    SummaryScope(const SummaryScope&) = delete;
    SummaryScope& operator=(const SummaryScope&) = delete;
    const std::vector<std::string>& Kept() const { return ports_->kept; }

  private:
    bool display_;
    SummaryPorts* ports_ = nullptr;
    // The ports that were installed (null: the headless default, which SetUiPorts(null) restores).
    std::unique_ptr<UiPorts> previous_;
};

// How many failed paths the closing summary names.
constexpr std::size_t kSummaryPaths = 5;

}  // namespace

Qt::CheckState DrawnCheckState(const QTreeWidgetItem* node) {
    if (node->data(0, kMixedRole).toBool())
        return Qt::PartiallyChecked;
    return node->checkState(0);
}

QStyleOptionViewItem ContentsTreeDelegate::OptionFor(const QModelIndex& index) const {
    QStyleOptionViewItem option;
    initStyleOption(&option, index);
    return option;
}

void ContentsTreeDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    if (index.data(kMixedRole).toBool())
        option->checkState = Qt::PartiallyChecked;
}

// The restore tab's state and procedures. Everything that changes the tree's structure runs with
// `busy` set: the message loop runs inside those procedures, and a second fill or restore started
// from there would pull the nodes from under the running one.
struct frmMain::RestoreState {
    explicit RestoreState(frmMain& window) : w(window), images(MakeContentsImages()) {}
    ~RestoreState() {
        for (const auto& connection : connections)
            QObject::disconnect(connection);
    }
    RestoreState(const RestoreState&) = delete;
    RestoreState& operator=(const RestoreState&) = delete;

    frmMain& w;
    std::vector<QIcon> images;                                // ImageList1, index 0 holding image 1
    std::unordered_map<int, QIcon> icons;                     // node icons by image and selected image
    std::unordered_map<std::string, QTreeWidgetItem*> nodes;  // every node of the tree by key
    std::vector<QMetaObject::Connection> connections;

    std::int32_t CurrentBid = 0;
    std::string CurrentSource;
    int busy = 0;
    int fromCode = 0;  // check states set from code raise no check event
    // The restore command running, its stop request and its counts for the progress display.
    bool restoring = false;
    std::atomic<bool> stopRequested{false};
    std::size_t filesChecked = 0;
    std::size_t filesDone = 0;
    std::size_t choiceTotal = 0;  // while versions found are restored: how many were checked
    // The node whose box the mouse button now being released toggled: its click is no label click.
    QTreeWidgetItem* boxToggled = nullptr;

    // A node's icon: its image, and its selected image where the tree shows the node selected.
    const QIcon& Icon(int image, int selectedImage) {
        const int id = image * 32 + selectedImage;
        auto found = icons.find(id);
        if (found != icons.end())
            return found->second;
        QIcon icon;
        icon.addPixmap(images[static_cast<std::size_t>(image - 1)].pixmap(16, 16), QIcon::Normal);
        icon.addPixmap(images[static_cast<std::size_t>(selectedImage - 1)].pixmap(16, 16), QIcon::Selected);
        return icons.emplace(id, icon).first->second;
    }

    void SetImage(QTreeWidgetItem* node, int image) {
        FlagScope quiet(fromCode);
        const int selected = node->data(0, kSelectedImageRole).toInt();
        node->setData(0, kImageRole, image);
        node->setIcon(0, Icon(image, selected));
    }

    // Adds a node under `parent` (the tree itself when null) and files it under its key.
    QTreeWidgetItem* AddNode(QTreeWidgetItem* parent, const std::string& key, const QString& text, int image,
                             int selectedImage) {
        FlagScope quiet(fromCode);
        auto* node = new QTreeWidgetItem(QStringList(text));
        node->setData(0, kKeyRole, Q(key));
        node->setData(0, kImageRole, image);
        node->setData(0, kSelectedImageRole, selectedImage);
        node->setIcon(0, Icon(image, selectedImage));
        node->setCheckState(0, Qt::Unchecked);
        if (parent)
            parent->addChild(node);
        else
            w.tvDirs->addTopLevelItem(node);
        nodes.emplace(key, node);
        return node;
    }

    QTreeWidgetItem* GetNode(const std::string& key) const {
        const auto found = nodes.find(key);
        return found == nodes.end() ? nullptr : found->second;
    }
    bool NodeExists(const std::string& key) const { return GetNode(key) != nullptr; }

    void SetChecked(QTreeWidgetItem* node, bool checked) {
        FlagScope quiet(fromCode);
        node->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
    }

    // Marks every folder whose nodes below differ from its own state, so that it is drawn partly
    // checked. Answers which states occur in `node` and below: bit 1 unchecked, bit 2 checked.
    int UpdateMixed(QTreeWidgetItem* node) {
        int below = 0;
        for (int i = 0; i < node->childCount(); ++i)
            below |= UpdateMixed(node->child(i));
        const int own = IsChecked(node) ? 2 : 1;
        const bool mixed = (below & ~own) != 0;
        if (node->data(0, kMixedRole).toBool() != mixed) {
            FlagScope quiet(fromCode);
            node->setData(0, kMixedRole, mixed);
        }
        return below | own;
    }
    void UpdateMixed() {
        if (QTreeWidgetItem* root = w.tvDirs->topLevelItem(0))
            UpdateMixed(root);
    }

    void SetProgress(int percent) {
        if (w.XP_PB2 && w.XP_PB2->Value() != percent)
            w.XP_PB2->SetValue(percent);
    }

    void SetStatus(const QString& text) {
        if (w.lblRestore)
            w.lblRestore->setText(text);
    }

    // Holds `busy` and keeps the restore tab's commands disabled while a procedure runs.
    class BusyScope {
      public:
        explicit BusyScope(RestoreState& state) : state_(state), flag_(state.busy) {
            for (QPushButton* button : Buttons()) {
                if (!button)
                    continue;
                enabled_.push_back(button->isEnabled());
                button->setEnabled(false);
            }
        }
        ~BusyScope() {
            std::size_t i = 0;
            for (QPushButton* button : Buttons())
                if (button)
                    button->setEnabled(enabled_[i++]);
        }
        BusyScope(const BusyScope&) = delete;
        BusyScope& operator=(const BusyScope&) = delete;

      private:
        std::vector<QPushButton*> Buttons() const {
            return {state_.w.cmdSelBackup, state_.w.cmdRestore, state_.w.cmdRestoreTo, state_.w.cmdFind};
        }
        RestoreState& state_;
        FlagScope flag_;
        std::vector<bool> enabled_;
    };
    // Held from a run's choice until its tree is filled (its folders are read off this thread).
    std::unique_ptr<BusyScope> filling;

    // What the reading thread found in one folder of the run.
    struct FolderRead {
        std::string key;
        bool loaded = false;
        std::string error;
        std::vector<FileNode> files;
    };

    // Reads the chosen run's folders on the window's reading thread and fills the tree on the
    // window's thread once they are in; the tab stays busy (its buttons off, no other run taken)
    // from the choice to the filled tree.
    void FillContentsTree() {
        ProcScope scope("cmbBackups_Click");
        filling = std::make_unique<BusyScope>(*this);
        w.setCursor(Qt::WaitCursor);
        if (const auto bid = ParseRunNumber(w.lblBid->text().toStdString()))
            CurrentBid = *bid;
        auto folders = std::make_shared<RunFolders>();
        // The files directly in the source folder come with its folders: the root is shown open.
        auto rootFiles = std::make_shared<FolderRead>();
        auto read = [folders, rootFiles, store = frmMain::CurrentStore(), bid = CurrentBid] {
            *folders = LoadRunFolders(store, bid);
            rootFiles->key = RootKey(folders->source);
            rootFiles->loaded =
                LoadFolderFiles(store, bid, rootFiles->key, rootFiles->files, rootFiles->error);
        };
        auto show = [this, folders, rootFiles] {
            w.unsetCursor();
            ShowRunFolders(*folders, *rootFiles);
            filling.reset();
        };
        // The reading thread takes one read at a time; the tab's busy flag keeps a second choice
        // from arriving before this one is shown.
        if (!w.reads_->Start("ark-tree", read, show, [this](const std::string&) {
                w.unsetCursor();
                filling.reset();
            })) {
            read();
            show();
        }
    }

    // Fills the tree with the run's folders, then the files directly in its source folder.
    void ShowRunFolders(const RunFolders& folders, const FolderRead& rootFiles) {
        ProcScope scope("cmbBackups_Click");
        BusyScope busyScope(*this);
        CurrentSource = folders.source;

        {
            FlagScope quiet(fromCode);
            w.tvDirs->clear();
        }
        nodes.clear();
        boxToggled = nullptr;
        w.tvDirs->setSortingEnabled(false);
        QTreeWidgetItem* root = AddNode(nullptr, RootKey(CurrentSource), Q(CurrentSource), 2, 1);
        root->setExpanded(true);

        const std::size_t n = folders.paths.size();
        SetStatus("Populating tree: " + QString::number(n) + " folders");
        for (std::size_t i = 1; i <= n; ++i) {
            const FolderNode folder = SplitFolderPath(folders.paths[i - 1]);
            // A duplicate (the source folder's own row) or an orphan is skipped; the fill goes on.
            if (!NodeExists(folder.key)) {
                if (QTreeWidgetItem* parent = GetNode(folder.parentKey))
                    AddNode(parent, folder.key, Q(folder.name), 1, 2);
            }
            SetProgress(ProgressPercent(i, n));
            DoEvents();
        }
        // The files directly in the source folder are shown at once: the root is open already, and
        // a click on it would close it rather than load them.
        ShowFolderFiles(rootFiles);
        SetStatus("Ready");
    }

    // Reads the files of the folders `keys` on the window's reading thread, so that a slow or
    // locked catalogue never freezes the window, then adds them under their nodes on this thread
    // in that order and runs `then`. The tab is busy (its buttons off, clicks on the tree ignored)
    // until the files are shown. `oneConnection`: all folders are read through one catalogue
    // connection, as the restore command's calculation does, rather than one per folder.
    void PopulateNodes(std::vector<std::string> keys, bool oneConnection, std::function<void()> then) {
        auto busyScope = std::make_shared<BusyScope>(*this);
        auto reads = std::make_shared<std::vector<FolderRead>>();
        auto read = [reads, keys = std::move(keys), oneConnection, engine = frmMain::Engine(),
                     bid = CurrentBid] {
            std::unique_ptr<RestoreSession> session;
            if (oneConnection)
                session = std::make_unique<RestoreSession>(bid, engine);
            for (const std::string& key : keys) {
                FolderRead& folder = reads->emplace_back();
                folder.key = key;
                folder.loaded = session ? session->LoadFolderFiles(key, folder.files, folder.error)
                                        : LoadFolderFiles(engine.store, bid, key, folder.files, folder.error);
            }
        };
        // A read that threw shows what it had and says why it stopped, as a failed folder read does.
        auto failure = std::make_shared<std::string>();
        auto show = [this, busyScope, reads, failure, then = std::move(then)]() mutable {
            for (const FolderRead& folder : *reads)
                ShowFolderFiles(folder);
            if (!failure->empty()) {
                ProcScope scope("PopulateNode");
                MsgBox("PopulateNode error: " + *failure, kOkOnly | kCritical, kRestoreBoxTitle);
            }
            busyScope.reset();
            if (then)
                then();
        };
        if (!w.reads_->Start("ark-folder", read, show,
                             [failure](const std::string& error) { *failure = error; })) {
            read();
            show();
        }
    }

    // One folder's files read, added under its node; a failed read is said in a box.
    void ShowFolderFiles(const FolderRead& folder) {
        ProcScope scope("PopulateNode");
        BusyScope busyScope(*this);
        QTreeWidgetItem* node = GetNode(folder.key);
        if (!folder.loaded) {
            MsgBox("PopulateNode error: " + folder.error, kOkOnly | kCritical, kRestoreBoxTitle);
            return;
        }
        if (!node)
            return;
        for (const FileNode& file : folder.files) {
            if (!NodeExists(file.key)) {
                const int image = GetFileIcon(file.name);
                QTreeWidgetItem* added = AddNode(node, file.key, Q(file.name), image, image);
                if (IsChecked(node))
                    SetChecked(added, true);
            }
            DoEvents();
        }
    }

    void CheckChildren(QTreeWidgetItem* node) {
        const int count = node->childCount();
        for (int i = 0; i < count; ++i) {
            QTreeWidgetItem* child = node->child(i);
            if (child->childCount() > 0)
                CheckChildren(child);
            SetChecked(child, true);
        }
    }

    void UncheckChildren(QTreeWidgetItem* node) {
        if (!IsFolderImage(ImageOf(node)))
            return;
        const int count = node->childCount();
        for (int i = 0; i < count; ++i) {
            QTreeWidgetItem* child = node->child(i);
            if (child->childCount() > 0)
                UncheckChildren(child);
            SetChecked(child, false);
        }
    }

    void tvDirs_NodeClick(QTreeWidgetItem* node) {
        RunLog().Log(kLogTrace, KeyOf(node));
        if (node->isExpanded()) {
            node->setExpanded(false);
            SetImage(node, 1);
        } else {
            // The files come first, so that a folder holding only files opens on its first click;
            // a node that has no children even then cannot be expanded and stays as it is.
            const std::string key = KeyOf(node);
            PopulateNodes({key}, false, [this, key] {
                if (QTreeWidgetItem* opened = GetNode(key); opened && opened->childCount() > 0)
                    opened->setExpanded(true);
            });
        }
    }

    void tvDirs_NodeCheck(QTreeWidgetItem* node) {
        const bool checked = IsChecked(node);
        RunLog().Log(kLogTrace, "checkboxclick " + KeyOf(node) + ". Status: " + (checked ? "True" : "False"));
        if (checked) {
            const std::string key = KeyOf(node);
            PopulateNodes({key}, false, [this, key] {
                if (QTreeWidgetItem* opened = GetNode(key))
                    CheckChildren(opened);
                UpdateMixed();
            });
            return;
        }
        UncheckChildren(node);
        UpdateMixed();
    }

    // The checked folders below `node` whose files the restore needs, in the order they are read:
    // depth first, a folder's subfolders before the folder itself. Reading a folder adds only
    // files, so the list is the same whether the folders are read as they are met or afterwards.
    static void CheckedFolders(const QTreeWidgetItem* node, std::vector<std::string>& keys) {
        const int count = node->childCount();
        for (int i = 0; i < count; ++i) {
            const QTreeWidgetItem* child = node->child(i);
            if (child->childCount() > 0)
                CheckedFolders(child, keys);
            if (IsChecked(child) && IsFolderImage(ImageOf(child)))
                keys.push_back(KeyOf(child));
        }
    }

    // The keys of the checked file nodes below `node`, in the order the restore takes them: depth
    // first, a folder's subfolders before the node after it.
    // The checked files below `node` in walk order, and the checked folders (whose empty files and
    // empty folders come back with them).
    static void CollectCheckedFiles(const QTreeWidgetItem* node, std::vector<std::string>& keys,
                                    std::vector<std::string>* folders = nullptr) {
        const int count = node->childCount();
        for (int i = 0; i < count; ++i) {
            const QTreeWidgetItem* child = node->child(i);
            if (child->childCount() > 0)
                CollectCheckedFiles(child, keys, folders);
            if (!IsChecked(child))
                continue;
            if (!IsFolderImage(ImageOf(child)))
                keys.push_back(KeyOf(child));
            else if (folders)
                folders->push_back(KeyOf(child));
        }
    }

    // "Records:" and the bar: files done of files checked.
    void ShowCounts() {
        if (w.lblCounter)
            w.lblCounter->setText(QStringLiteral("Records: %1 of %2").arg(filesDone).arg(filesChecked));
        SetProgress(ProgressPercent(filesDone, filesChecked));
    }

    // The window's side of a running restore job, called on the job's worker thread: the counts
    // after each file, the Cancel button and "On Restore", each read on the window's thread while
    // the job waits; a window going away stops the restore.
    class JobListener : public RestoreJobListener {
      public:
        JobListener(RestoreState& state, JobRunner& jobs) : state_(state), jobs_(jobs) {}
        void Started(std::size_t files, std::uint64_t) override {
            jobs_.OnWindow([&] {
                // A restore of versions found runs a job per run: the count is that of the whole choice.
                state_.filesChecked = state_.choiceTotal ? state_.choiceTotal : files;
                state_.ShowCounts();
            });
        }
        void FileDone(const std::string&, const std::string&, RestoreOutcome, const std::string&,
                      std::uint64_t) override {
            jobs_.OnWindow([&] {
                ++state_.filesDone;
                state_.ShowCounts();
            });
        }
        bool CancelRequested() override {
            return jobs_.OnWindow<bool>([&] { return state_.stopRequested.load(); }, true);
        }
        bool VerifyFile(bool asked) override {
            return jobs_.OnWindow<bool>(
                [&] { return state_.w.chkRestore && state_.w.chkRestore->isChecked(); }, asked);
        }

      private:
        RestoreState& state_;
        JobRunner& jobs_;
    };

    // What a restore command holds from its start until the window has shown its end: the tab's
    // commands disabled and the per-file boxes kept for the summary.
    struct RunningRestore {
        explicit RunningRestore(RestoreState& state) : busy(state) {}
        BusyScope busy;
        SummaryScope summary;
    };

    // The start of both restore commands: the button becomes Cancel.
    std::shared_ptr<RunningRestore> BeginRestoring() {
        auto running = std::make_shared<RunningRestore>(*this);
        restoring = true;
        stopRequested = false;
        filesDone = filesChecked = 0;
        // The restore button is the way to stop it while it runs.
        w.cmdRestore->setText(QStringLiteral("&Cancel"));
        w.cmdRestore->setToolTip(QStringLiteral("Cancel restore in progress"));
        w.cmdRestore->setEnabled(true);
        return running;
    }

    // The end of both restore commands: the boxes kept, the button back, the tab's commands again.
    std::vector<std::string> EndRestoring(std::shared_ptr<RunningRestore> running) {
        std::vector<std::string> kept = running->summary.Kept();
        restoring = false;
        choiceTotal = 0;
        w.cmdRestore->setText(QStringLiteral("&Restore"));
        w.cmdRestore->setToolTip(QStringLiteral("Commence restore"));
        running.reset();
        return kept;
    }

    // Where a restore from the off-site copy fetches from, read on the window's thread before it starts.
    struct OffsiteSource {
        offsite::OffsiteSettings settings;
        std::string passphrase;
        std::string asOf;  // the push chosen (empty: the newest)
    };

    // The two restore commands after their question or folder choice: `target` empty restores each
    // file to its recorded place, else below `target`. With `offsite`, the checked files' stored
    // copies are fetched from the off-site copy first and restored from there, the same way.
    void RunRestore(const std::string& target, std::optional<OffsiteSource> offsite = std::nullopt) {
        std::shared_ptr<RunningRestore> running = BeginRestoring();
        SetStatus("Calculating files to restore");
        DoEvents();
        std::vector<std::string> checkedFolders;
        CheckedFolders(w.tvDirs->topLevelItem(0), checkedFolders);
        PopulateNodes(std::move(checkedFolders), true,
                      [this, target, offsite = std::move(offsite), running = std::move(running)]() mutable {
                          StartRestoreJob(target, std::move(offsite), std::move(running));
                      });
    }

    // The restore command once the checked folders' files are in the tree: the checked files
    // through the restore job.
    void StartRestoreJob(const std::string& target, std::optional<OffsiteSource> offsite,
                         std::shared_ptr<RunningRestore> running) {
        QTreeWidgetItem* root = w.tvDirs->topLevelItem(0);
        std::vector<std::string> keys;
        std::vector<std::string> folders;
        if (IsChecked(root))
            folders.push_back(KeyOf(root));
        CollectCheckedFiles(root, keys, &folders);
        filesChecked = keys.size();
        ShowCounts();
        SetStatus("Restoring selected files");
        DoEvents();
        // An empty list would ask the job for every file of the run.
        if (stopRequested || keys.empty()) {
            const bool nothing = keys.empty() && !stopRequested;
            const std::vector<std::string> kept = EndRestoring(std::move(running));
            UpdateMixed();
            if (nothing) {
                SetStatus("Nothing to restore: no file is checked");
                DoEvents();
                return;
            }
            Summarise(RestoreJobResult{}, kept);
            return;
        }
        RestoreJobOptions options;
        options.run = CurrentBid;
        options.paths = std::move(keys);
        options.emptyEntriesBelow = std::move(folders);
        options.inPlace = target.empty();
        options.destination = target;
        // Restoring to the recorded places was agreed to by the overwrite question; below a
        // chosen folder an existing file is replaced as well.
        options.overwrite = OverwritePolicy::kAlways;
        options.verify = w.chkRestore && w.chkRestore->isChecked();
        auto listener = std::make_shared<JobListener>(*this, *w.jobs_);
        auto result = std::make_shared<RestoreJobResult>();
        std::shared_ptr<offsite::OffsiteProgress> progress;
        std::string scratch;
        if (offsite) {
            progress = w.MakeOffsiteProgress(w.lblRestore);
            // The fetched copies may be as large as the files: beside the chosen folder, on its disk;
            // for the recorded places, in the temporary folder.
            std::error_code ec;
            scratch = target.empty() ? std::filesystem::temp_directory_path(ec).string()
                                     : std::filesystem::path(target).parent_path().string();
            if (scratch.empty())
                scratch = "/tmp";
        }
        w.jobs_->Start(
            "ark-restore",
            [engine = frmMain::Engine(), options = std::move(options), listener, result,
             offsite = std::move(offsite), progress, scratch] {
                if (!offsite) {
                    *result = RunRestoreJob(engine, options, listener.get());
                    return;
                }
                OffsiteFileRestore r =
                    RunOffsiteFileRestore(engine, offsite->settings, offsite->passphrase, offsite->asOf,
                                          options, scratch, progress.get(), listener.get());
                if (r.FetchFailed()) {
                    result->exit = ExitCode::kFailed;
                    result->status =
                        Status::Error("the off-site copy cannot be read: " + r.fetched.status.message());
                    return;
                }
                *result = std::move(r.restored);
            },
            [this, running = std::move(running), result]() mutable {
                const std::vector<std::string> kept = EndRestoring(std::move(running));
                UpdateMixed();
                if (!result->status) {
                    // Nothing was written: the store, the run, the destination or the job lock said no.
                    SetStatus("Restore not run");
                    DoEvents();
                    MsgBox("Restore not run: " + result->status.message(), kOkOnly | kCritical,
                           kRestoreBoxTitle);
                    return;
                }
                Summarise(*result, kept);
            });
    }

    // The honest ending: "Restore complete" only when every checked file was restored and made
    // durable, else one box with the count and the first few paths (the details are in the run log
    // and the report).
    void Summarise(const RestoreJobResult& result, const std::vector<std::string>& kept) {
        const std::set<std::string> verification(result.failedVerification.begin(),
                                                 result.failedVerification.end());
        std::vector<std::string> failed;
        for (const std::string& path : result.failedPaths)
            failed.push_back(path + (verification.count(path) ? " (failed verification)" : ""));
        const bool clean = failed.empty() && kept.empty() && result.durable && result.stopReason.empty();
        if (stopRequested || result.cancelled) {
            SetStatus(QStringLiteral("Restore cancelled: %1 of %2 files restored")
                          .arg(result.restored)
                          .arg(filesChecked));
        } else if (clean) {
            SetStatus("Restore complete");
        } else {
            SetStatus(QStringLiteral("Restore finished with problems: %1 of %2 files not restored")
                          .arg(failed.size())
                          .arg(filesChecked));
        }
        DoEvents();
        if (clean)
            return;
        std::string text;
        if (!failed.empty()) {
            text = std::to_string(failed.size()) + " of " + std::to_string(filesChecked) +
                   " files could not be restored:\n";
            for (std::size_t i = 0; i < failed.size() && i < kSummaryPaths; ++i)
                text += failed[i] + "\n";
            if (failed.size() > kSummaryPaths)
                text += "and " + std::to_string(failed.size() - kSummaryPaths) + " more.\n";
        }
        // What went wrong outside single files (a folder that could not be read) is named once.
        if (!kept.empty() && failed.empty())
            text += kept.front() + "\n";
        if (!result.durable)
            text += "The restored files could not all be made safe on disk: a disk sync failed.\n";
        if (!result.stopReason.empty())
            text += result.stopReason + ".\n";
        text += "Each failure is recorded in the run log and the error report.";
        MsgBox(text, kOkOnly | kExclamation, kRestoreBoxTitle);
    }

    // ---- files found by name ----
    static constexpr int kRunRole = Qt::UserRole + 10;
    static constexpr int kFileRole = Qt::UserRole + 11;

    bool FoundShown() const { return !w.lstFound->isHidden(); }

    // The contents tree or the versions found, in the same place.
    void ShowFound(bool found) {
        w.lstFound->setVisible(found);
        w.tvDirs->setVisible(!found);
    }

    void Find() {
        const QString part = w.txtFind->text();
        if (part.trimmed().isEmpty()) {
            SetStatus("Type a part of a file's name to find it");
            return;
        }
        // The search runs on the job thread (a name part matched across millions of rows takes a
        // while); the tab's commands stay disabled until its versions are listed.
        auto busy = std::make_shared<BusyScope>(*this);
        FindQuery query;
        query.part = part.toUtf8().toStdString();
        // The source of the run on show; before one is chosen, every source.
        if (w.tvDirs->topLevelItemCount() > 0)
            query.source = CurrentSource;
        w.setCursor(Qt::WaitCursor);
        auto found = std::make_shared<FindResult>();
        w.jobs_->Start(
            "ark-find",
            [db = CurrentStore().CataloguePath(), query = std::move(query), found] {
                *found = FindFiles(db, query);
            },
            [this, busy, found, part] {
                w.unsetCursor();
                ShowVersionsFound(*found, part);
            });
    }

    void ShowVersionsFound(const FindResult& found, const QString& part) {
        if (!found.status) {
            SetStatus(Q("Find not run: " + found.status.message()));
            return;
        }
        w.lstFound->clear();
        std::set<std::string> files;
        for (const FoundVersion& v : found.versions) {
            auto* item = new QTreeWidgetItem(
                QStringList{Q(DecodeStoredPath(v.file)), Q(v.date), QString::number(v.size),
                            v.changed ? QStringLiteral("changed") : QStringLiteral("same")});
            item->setData(0, kRunRole, static_cast<qlonglong>(v.run));
            item->setData(0, kFileRole, Q(v.file));
            item->setCheckState(0, Qt::Unchecked);
            item->setToolTip(0, item->text(0));
            item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
            w.lstFound->addTopLevelItem(item);
            files.insert(v.file);
        }
        ShowFound(true);
        if (found.versions.empty())
            SetStatus(QStringLiteral("No file name holds \u201C%1\u201D").arg(part));
        else
            SetStatus(QStringLiteral("Found %1 versions of %2 files%3: check those to restore")
                          .arg(found.versions.size())
                          .arg(files.size())
                          .arg(found.truncated ? QStringLiteral(" (the first ones)") : QString()));
    }

    // The checked versions, by run; false (said) when one file is checked in more than one run,
    // since both would be written to the same place.
    bool CheckedVersions(std::vector<std::pair<std::int32_t, std::vector<std::string>>>& byRun) {
        std::set<std::string> seen;
        for (int i = 0; i < w.lstFound->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* item = w.lstFound->topLevelItem(i);
            if (item->checkState(0) != Qt::Checked)
                continue;
            const auto run = static_cast<std::int32_t>(item->data(0, kRunRole).toLongLong());
            const std::string file = item->data(0, kFileRole).toString().toStdString();
            if (!seen.insert(file).second) {
                MsgBox("Please check one version of each file: " + DecodeStoredPath(file) +
                           " is checked in more than one backup",
                       kOkOnly | kInformation, kRestoreBoxTitle);
                return false;
            }
            auto at =
                std::find_if(byRun.begin(), byRun.end(), [run](const auto& r) { return r.first == run; });
            if (at == byRun.end())
                at = byRun.insert(byRun.end(), {run, {}});
            at->second.push_back(file);
        }
        return true;
    }

    // The restore commands on the versions found: each run's checked files through the restore job,
    // to their recorded places (`target` empty) or below `target`.
    void RunFoundRestore(const std::string& target) {
        std::vector<std::pair<std::int32_t, std::vector<std::string>>> byRun;
        if (!CheckedVersions(byRun))
            return;
        if (byRun.empty()) {
            SetStatus("Nothing to restore: no file is checked");
            return;
        }
        std::shared_ptr<RunningRestore> running = BeginRestoring();
        for (const auto& run : byRun)
            filesChecked += run.second.size();
        choiceTotal = filesChecked;
        ShowCounts();
        SetStatus("Restoring selected files");
        DoEvents();
        RestoreJobOptions common;
        common.inPlace = target.empty();
        common.destination = target;
        common.overwrite = OverwritePolicy::kAlways;
        common.verify = w.chkRestore && w.chkRestore->isChecked();
        auto listener = std::make_shared<JobListener>(*this, *w.jobs_);
        auto total = std::make_shared<RestoreJobResult>();
        w.jobs_->Start(
            "ark-restore",
            [this, engine = frmMain::Engine(), byRun = std::move(byRun), common = std::move(common), listener,
             total] {
                for (const auto& [run, files] : byRun) {
                    if (stopRequested)
                        break;
                    RestoreJobOptions options = common;
                    options.run = run;
                    options.paths = files;
                    RestoreJobResult result = RunRestoreJob(engine, options, listener.get());
                    if (!result.status) {
                        total->status = result.status;
                        break;
                    }
                    total->restored += result.restored;
                    total->skipped += result.skipped;
                    total->failed += result.failed;
                    total->failedPaths.insert(total->failedPaths.end(), result.failedPaths.begin(),
                                              result.failedPaths.end());
                    total->failedVerification.insert(total->failedVerification.end(),
                                                     result.failedVerification.begin(),
                                                     result.failedVerification.end());
                    total->cancelled = total->cancelled || result.cancelled;
                    total->durable = total->durable && result.durable;
                    if (!result.stopReason.empty()) {
                        total->stopReason = result.stopReason;
                        break;
                    }
                }
            },
            [this, running = std::move(running), total]() mutable {
                const std::vector<std::string> kept = EndRestoring(std::move(running));
                if (!total->status) {
                    SetStatus("Restore not run");
                    DoEvents();
                    MsgBox("Restore not run: " + total->status.message(), kOkOnly | kCritical,
                           kRestoreBoxTitle);
                    return;
                }
                Summarise(*total, kept);
            });
    }

    // Before a run is shown the tree has no root: there is nothing to restore.
    bool RunShown() {
        if (w.tvDirs->topLevelItemCount() > 0)
            return true;
        MsgBox("Please select a backup to restore from first", kOkOnly | kInformation, kRestoreBoxTitle);
        return false;
    }

    void OnItemChanged(QTreeWidgetItem* node) {
        if (fromCode)
            return;
        if (busy) {
            // The tree takes no clicks while the tab is busy (a folder still being read, a restore
            // running): a box left changed would hold a choice its folder's nodes never took.
            SetChecked(node, !IsChecked(node));
            return;
        }
        boxToggled = node;
        tvDirs_NodeCheck(node);
    }

    void OnItemClicked(QTreeWidgetItem* node) {
        if (node == boxToggled) {
            boxToggled = nullptr;
            return;
        }
        if (busy)
            return;
        tvDirs_NodeClick(node);
    }
};

void frmMain::ConnectRestoreHandlers() {
    restore_ = MakePartState<RestoreState>(*this);
    RestoreState* state = restore_.get();
    ImageList1 = &state->images;

    connect(cmdSelBackup, &QPushButton::clicked, this, [this] { cmdSelBackup_Click(); });
    connect(cmdRestore, &QPushButton::clicked, this, [this] { cmdRestore_Click(); });
    connect(cmdRestoreTo, &QPushButton::clicked, this, [this] { cmdRestoreTo_Click(); });
    connect(cmdFind, &QPushButton::clicked, this, [this] { cmdFind_Click(); });
    connect(txtFind, &QLineEdit::returnPressed, this, [this] { cmdFind_Click(); });

    tvDirs->setSortingEnabled(false);
    tvDirs->setItemDelegate(new ContentsTreeDelegate(tvDirs));
    tvDirs->setExpandsOnDoubleClick(false);  // a label click opens and closes a folder
    state->connections.push_back(connect(tvDirs, &QTreeWidget::itemPressed, tvDirs,
                                         [state](QTreeWidgetItem*) { state->boxToggled = nullptr; }));
    state->connections.push_back(connect(tvDirs, &QTreeWidget::itemChanged, tvDirs,
                                         [state](QTreeWidgetItem* node) { state->OnItemChanged(node); }));
    state->connections.push_back(connect(tvDirs, &QTreeWidget::itemClicked, tvDirs,
                                         [state](QTreeWidgetItem* node) { state->OnItemClicked(node); }));
}

void frmMain::cmdSelBackup_Click() {
    if (selDialog_) {
        selDialog_->show();
        selDialog_->raise();
        selDialog_->activateWindow();
        return;
    }
    selDialog_ = new frmSelBackup(this, [this](const QString& bid) { RunChosen(bid); });
    selDialog_->SetAnchor(tvDirs);
    // Dropped with the tab's state, so a dialog destroyed with the window writes into no dead window.
    restore_->connections.push_back(
        connect(selDialog_, &QObject::destroyed, this, [this] { selDialog_ = nullptr; }));
    selDialog_->Form_Load();
    selDialog_->show();
}

void frmMain::RunChosen(const QString& bid) {
    if (restore_->busy)
        return;
    // Only a run number may reach the tree: anything else would show the previous run's tree
    // under a label that names none.
    if (!ParseRunNumber(bid.toStdString())) {
        MsgBox("Please select a backup run", kOkOnly | kInformation, kRestoreBoxTitle);
        return;
    }
    lblBid->setText(bid);
    restore_->ShowFound(false);
    restore_->FillContentsTree();
}

void frmMain::cmdFind_Click() {
    if (restore_->busy || JobRunning())
        return;
    restore_->Find();
}

bool frmMain::RestoreRunning() const {
    return restore_ && restore_->restoring;
}

void frmMain::StopRestore() {
    if (!RestoreRunning())
        return;
    restore_->stopRequested = true;
    restore_->SetStatus("Cancel requested. Stopping...");
}

bool frmMain::OffsiteSourceChosen(bool& chosen, offsite::OffsiteSettings& settings, std::string& passphrase) {
    chosen = chkRestoreOffsite && chkRestoreOffsite->isChecked();
    if (!chosen)
        return true;
    // The versions found span runs; a restore from the off-site copy fetches one run's files.
    if (restore_->FoundShown()) {
        MsgBox("From the off-site copy, files are restored from one backup: choose it with Select Backup",
               kOkOnly | kInformation, kRestoreBoxTitle);
        return false;
    }
    return OffsiteRestoreReady(settings, passphrase);
}

void frmMain::cmdRestore_Click() {
    // While a restore runs this button is its Cancel: what was restored stays.
    if (RestoreRunning()) {
        StopRestore();
        return;
    }
    if (restore_->busy || JobRunning() || (!restore_->FoundShown() && !restore_->RunShown()))
        return;
    bool fromOffsite = false;
    RestoreState::OffsiteSource source;
    if (!OffsiteSourceChosen(fromOffsite, source.settings, source.passphrase))
        return;
    source.asOf = ChosenOffsitePush();
    if (MsgBox("ARK will overwrite any existing files with the same name. Is this OK?",
               kOkCancel | kQuestion | kDefaultButton2, kRestoreBoxTitle) != kAnswerOk)
        return;
    if (restore_->FoundShown())
        restore_->RunFoundRestore("");
    else
        restore_->RunRestore("", fromOffsite ? std::make_optional(std::move(source)) : std::nullopt);
}

void frmMain::cmdRestoreTo_Click() {
    if (restore_->busy || JobRunning() || (!restore_->FoundShown() && !restore_->RunShown()))
        return;
    bool fromOffsite = false;
    RestoreState::OffsiteSource source;
    if (!OffsiteSourceChosen(fromOffsite, source.settings, source.passphrase))
        return;
    source.asOf = ChosenOffsitePush();
    const std::string target = BrowseForFolder("Select alternate folder to restore to");
    if (target.empty())
        return;
    if (restore_->FoundShown())
        restore_->RunFoundRestore(target);
    else
        restore_->RunRestore(target, fromOffsite ? std::make_optional(std::move(source)) : std::nullopt);
}

}  // namespace ark
