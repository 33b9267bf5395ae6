#include "ORVO_Collector/CollectorViews.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QButtonGroup>
#include <QDateTime>
#include <QLocale>
#include <QDesktopServices>
#include <QEvent>
#include <QFont>
#include <QFontDatabase>
#include <QHeaderView>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace orvo {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

QString css(Palette::Color color) { return paletteColor(color).name(QColor::HexRgb); }

// Gives a widget a palette colour as its text colour and remembers which, so a
// change of appearance can colour it again.
void setColour(QWidget* widget, Palette::Color color) {
    widget->setProperty("orvoColour", QVariant::fromValue((qulonglong(color.light) << 32) | color.dark));
    widget->setStyleSheet("color: " + css(color) + ";");
}

void recolour(QWidget* root) {
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        const QVariant stored = widget->property("orvoColour");
        if (!stored.isValid()) continue;
        const qulonglong packed = stored.toULongLong();
        setColour(widget, Palette::Color{std::uint32_t(packed >> 32), std::uint32_t(packed & 0xFFFFFFFF)});
    }
}

// Text styles as relative sizes of the application's font.
enum class TextStyle { body, headline, subheadline, callout, footnote, caption };

void applyTextStyle(QLabel* label, TextStyle textStyle, std::optional<Palette::Color> color = std::nullopt) {
    QFont font = QApplication::font();
    const qreal base = font.pointSizeF() > 0 ? font.pointSizeF() : 10.0;
    switch (textStyle) {
        case TextStyle::body: break;
        case TextStyle::headline: font.setBold(true); break;
        case TextStyle::subheadline: font.setPointSizeF(base * 0.92); break;
        case TextStyle::callout: font.setPointSizeF(base * 0.95); break;
        case TextStyle::footnote: font.setPointSizeF(base * 0.85); break;
        case TextStyle::caption: font.setPointSizeF(base * 0.8); break;
    }
    label->setFont(font);
    if (color) setColour(label, *color);
}

QLabel* footnote(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    applyTextStyle(label, TextStyle::footnote, Palette::secondaryText);
    return label;
}

// A button with a prominent or plain border whose title fills the width.
QPushButton* wideButton(const QString& title, bool prominent, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setMinimumHeight(30);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    button->setProperty("prominent", prominent);
    return button;
}

QPushButton* linkButton(const QString& title, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setProperty("link", true);
    return button;
}

void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Out of the tree at once (so nothing finds it any more), deleted once
            // the event that led here is over.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        if (QLayout* child = item->layout()) clearLayout(child);
        delete item;
    }
}

QVBoxLayout* stack(QWidget* widget, int spacing) {
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    layout->setAlignment(Qt::AlignTop);
    return layout;
}

struct StatusSymbol {
    const char* glyph;
    Palette::Color color;
    const char* label;
};

StatusSymbol symbol(PermissionStatus status) {
    switch (status) {
        case PermissionStatus::granted: return {"\u2714", Palette::positive, "Allowed"};
        case PermissionStatus::limited: return {"\u25D0", Palette::mutedIcon, "Limited"};
        case PermissionStatus::denied: return {"\u2297", Palette::mutedIcon, "Not allowed"};
        case PermissionStatus::notDetermined: return {"\u25CB", Palette::mutedIcon, "Not yet asked"};
        case PermissionStatus::notApplicable: return {"\u25CB", Palette::mutedIcon, "Not needed"};
    }
    return {"\u25CB", Palette::mutedIcon, "Not yet asked"};
}

}  // namespace

Palette::Appearance currentAppearance() {
    return Palette::appearanceOfBackground(QApplication::palette().color(QPalette::Window).rgb() & 0xFFFFFF);
}

QColor paletteColor(Palette::Color color) {
    return QColor::fromRgb(Palette::dynamicColor(currentAppearance(), color));
}

QIcon menuBarMarkIcon(bool paused, bool symbolic) {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour = symbolic ? QColor(Qt::black) : QColor::fromRgb(Palette::accent.light);
    painter.setPen(QPen(colour, 7));
    painter.drawEllipse(QRectF(8, 8, 48, 48));
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    if (paused) {
        painter.drawRect(QRectF(23, 21, 7, 22));
        painter.drawRect(QRectF(34, 21, 7, 22));
    } else {
        painter.drawEllipse(QRectF(24, 24, 16, 16));
    }
    painter.end();
    QIcon icon(pixmap);
    icon.setIsMask(symbolic);
    return icon;
}

namespace {

// A tab segment as assistive technology should see it: a page tab, selected
// when it is the shown tab.
class SegmentAccessible final : public QAccessibleWidget {
public:
    explicit SegmentAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::PageTab) {
        addControllingSignal(QLatin1String("toggled(bool)"));
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return static_cast<QPushButton*>(widget())->text();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.selectable = true;
        s.selected = static_cast<QPushButton*>(widget())->isChecked();
        return s;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (name == pressAction()) static_cast<QPushButton*>(widget())->click();
    }
};

// The tab strip as a page tab list, so the tabs are announced as tabs of one list.
class TabListAccessible final : public QAccessibleWidget {
public:
    explicit TabListAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::PageTabList) {}
};

// The message line as an alert. Qt's AT-SPI bridge drops QAccessible::Alert
// events, but screen readers present an object of the alert role when it
// becomes showing, so the panel shows the line afresh for each new message.
class MessageAccessible final : public QAccessibleWidget {
public:
    explicit MessageAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::AlertMessage) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return static_cast<QLabel*>(widget())->text();
        return QAccessibleWidget::text(t);
    }
};

// The scope's lines as one list, read item by item (without the bullet
// drawn before each), so a screen reader says how much the firm asks for.
class ScopeListAccessible final : public QAccessibleWidget {
public:
    explicit ScopeListAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::List) {}
};

class ScopeLineAccessible final : public QAccessibleWidget {
public:
    explicit ScopeLineAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::ListItem) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return static_cast<QLabel*>(widget())->text().remove(0, scopeBullet().size());
        return QAccessibleWidget::text(t);
    }
    static QString scopeBullet() { return QStringLiteral("\u2022  "); }
};

QAccessibleInterface* accessibleFactory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget) return nullptr;
    if (widget->objectName() == QLatin1String("scopeLines")) return new ScopeListAccessible(widget);
    if (qobject_cast<QLabel*>(widget) && widget->objectName() == QLatin1String("scopeLine"))
        return new ScopeLineAccessible(widget);
    if (qobject_cast<QLabel*>(widget) && widget->property("alert").toBool()) return new MessageAccessible(widget);
    if (qobject_cast<QPushButton*>(widget) && widget->property("segment").toBool()) return new SegmentAccessible(widget);
    if (widget->objectName() == QLatin1String("tabPicker")) return new TabListAccessible(widget);
    return nullptr;
}

// Return and Enter press the focused button, as Space does. Qt gives buttons
// that only inside a dialog, and the panel is none: a keyboard user who
// reached "Connect" would press Return and nothing would happen.
class ReturnPressesButtons final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
        if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
        auto* button = qobject_cast<QAbstractButton*>(watched);
        if (!button || button->window()->focusWidget() != button || !button->isEnabled()) return false;
        // A held key presses once.
        if (!key->isAutoRepeat()) button->click();
        return true;
    }
};

}  // namespace

void installAccessibility() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    QAccessible::installFactory(accessibleFactory);
    qApp->installEventFilter(new ReturnPressesButtons(qApp));
}

QString tabTitle(CollectorMenuView::Tab tab) {
    switch (tab) {
        case CollectorMenuView::Tab::status: return "Status";
        case CollectorMenuView::Tab::permissions: return "Permissions";
        case CollectorMenuView::Tab::searches: return "Searches";
    }
    return "Status";
}

// ---- EnrollView ---------------------------------------------------------------

EnrollView::EnrollView(CollectorModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* layout = stack(this, 12);
    revoked_ = new QLabel(tr("The firm revoked this computer. Nothing more is collected, and what was waiting to be "
                             "sent is removed from this computer. If the firm sends you a new link, paste it "
                             "below."),
                          this);
    revoked_->setObjectName("revokedNote");
    revoked_->setWordWrap(true);
    applyTextStyle(revoked_, TextStyle::body);
    layout->addWidget(revoked_);
    auto* intro = new QLabel(tr("Paste the enrollment link the firm sent you."), this);
    intro->setWordWrap(true);
    applyTextStyle(intro, TextStyle::body);
    layout->addWidget(intro);

    link_ = new QLineEdit(this);
    link_->setObjectName("linkField");
    link_->setPlaceholderText(QString("https://\u2026#t=") + CollectorModel::tokenPrefix + "\u2026");
    link_->setAccessibleName(tr("Enrollment link"));
    link_->setAccessibleDescription(tr("Paste the enrollment link the firm sent you."));
    // Any change, typed or set by assistive technology (voice control sets the text as a whole).
    connect(link_, &QLineEdit::textChanged, this, [this](const QString& text) { model_.setPastedLink(text.toStdString()); });
    // Return does what the button does, when the button could.
    connect(link_, &QLineEdit::returnPressed, this, [this] {
        if (connect_->isEnabled() && connect_->isVisible()) connect_->click();
    });
    layout->addWidget(link_);

    note_ = footnote(tr("The link is used once, to connect this computer. Nothing is collected until you read and accept "
                        "the firm's scope."),
                     this);
    layout->addWidget(note_);

    connect_ = wideButton("", true, this);
    connect_->setObjectName("connectButton");
    connect(connect_, &QPushButton::clicked, this, [this] { model_.enroll(); });
    layout->addWidget(connect_);

    // The host the link names, shown before anything is sent to it.
    confirm_ = new QWidget(this);
    confirm_->setObjectName("confirmHost");
    auto* confirmLayout = stack(confirm_, 8);
    confirmText_ = new QLabel(confirm_);
    confirmText_->setObjectName("confirmHostText");
    confirmText_->setWordWrap(true);
    applyTextStyle(confirmText_, TextStyle::body);
    confirmLayout->addWidget(confirmText_);
    auto* confirmNote = footnote(tr("Only continue if this is your firm's server, as named in the firm's message."),
                                 confirm_);
    confirmLayout->addWidget(confirmNote);
    auto* buttons = new QWidget(confirm_);
    auto* buttonsLayout = new QHBoxLayout(buttons);
    buttonsLayout->setContentsMargins(0, 0, 0, 0);
    auto* cancel = wideButton(tr("Cancel"), false, buttons);
    cancel->setObjectName("cancelHostButton");
    connect(cancel, &QPushButton::clicked, this, [this] { model_.cancelHost(); });
    buttonsLayout->addWidget(cancel);
    confirmButton_ = wideButton(tr("Connect"), true, buttons);
    confirmButton_->setObjectName("confirmHostButton");
    connect(confirmButton_, &QPushButton::clicked, this, [this] { model_.confirmHost(); });
    buttonsLayout->addWidget(confirmButton_);
    confirmLayout->addWidget(buttons);
    layout->addWidget(confirm_);
    sync();
}

QWidget* EnrollView::firstFocus() const { return model_.hostToConfirm() ? static_cast<QWidget*>(confirmButton_) : link_; }

void EnrollView::sync() {
    const QString link = qs(model_.pastedLink());
    if (link_->text() != link) link_->setText(link);
    const bool enrolling = model_.phase() == CollectorModel::Phase::enrolling;
    connect_->setText(enrolling ? tr("Connecting\u2026") : tr("Connect this computer"));
    connect_->setEnabled(!model_.pastedLink().empty() && !enrolling);
    revoked_->setVisible(model_.phase() == CollectorModel::Phase::revoked);
    const auto& host = model_.hostToConfirm();
    confirm_->setVisible(host.has_value());
    connect_->setVisible(!host);
    if (host) confirmText_->setText(tr("Connect to %1?").arg(qs(*host)));
}

// ---- ScopeView ----------------------------------------------------------------

ScopeView::ScopeView(CollectorModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* layout = stack(this, 12);

    fetching_ = new QWidget(this);
    auto* fetchingLayout = stack(fetching_, 12);
    fetchingText_ = new QLabel(tr("Fetching the firm's scope\u2026"), fetching_);
    fetchingText_->setObjectName("fetchingText");
    applyTextStyle(fetchingText_, TextStyle::body, Palette::secondaryText);
    fetchingLayout->addWidget(fetchingText_);
    retry_ = new QPushButton(tr("Try again"), fetching_);
    retry_->setObjectName("tryAgainButton");
    retry_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    retry_->setProperty("prominent", false);
    connect(retry_, &QPushButton::clicked, this, [this] { model_.fetchScope(); });
    fetchingLayout->addWidget(retry_);
    layout->addWidget(fetching_);

    summary_ = new QWidget(this);
    auto* summaryLayout = stack(summary_, 12);
    newScope_ = new QLabel(summary_);
    newScope_->setObjectName("newScopeNote");
    newScope_->setWordWrap(true);
    applyTextStyle(newScope_, TextStyle::callout, Palette::warning);
    summaryLayout->addWidget(newScope_);
    heading_ = new QLabel(summary_);
    heading_->setObjectName("scopeHeading");
    heading_->setWordWrap(true);
    applyTextStyle(heading_, TextStyle::body);
    // The keyboard starts at what is asked, so a stray key accepts nothing.
    heading_->setFocusPolicy(Qt::StrongFocus);
    summaryLayout->addWidget(heading_);
    // Named before anything makes its accessible interface (see the tab segments).
    auto* linesHolder = new QWidget();
    linesHolder->setObjectName("scopeLines");
    linesHolder->setParent(summary_);
    linesHolder->setAccessibleName(tr("What the firm asks to collect"));
    lines_ = stack(linesHolder, 12);
    summaryLayout->addWidget(linesHolder);
    never_ = footnote(tr("Never collected, whatever the scope says: this collector's own files, the operating system "
                         "and apps, other people's accounts, keychains, password managers, cryptocurrency wallets "
                         "and private keys."),
                      summary_);
    summaryLayout->addWidget(never_);
    auto* choices = new QWidget(summary_);
    auto* choicesLayout = new QHBoxLayout(choices);
    choicesLayout->setContentsMargins(0, 0, 0, 0);
    auto* decline = wideButton(tr("Decline"), false, choices);
    decline->setObjectName("declineButton");
    connect(decline, &QPushButton::clicked, this, [this] { model_.declineScope(); });
    choicesLayout->addWidget(decline);
    accept_ = wideButton(tr("Accept and start"), true, choices);
    accept_->setObjectName("acceptButton");
    connect(accept_, &QPushButton::clicked, this, [this] { model_.acceptScope(); });
    choicesLayout->addWidget(accept_);
    summaryLayout->addWidget(choices);
    layout->addWidget(summary_);
    sync();
}

QWidget* ScopeView::firstFocus() const { return model_.scope() ? static_cast<QWidget*>(heading_) : retry_; }

void ScopeView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!model_.scope()) model_.fetchScope();
}

void ScopeView::sync() {
    const auto& scope = model_.scope();
    fetching_->setVisible(!scope);
    summary_->setVisible(scope.has_value());
    const auto& newScope = model_.newScopeWaiting();
    const auto& declined = model_.scopeDeclinedAt();
    newScope_->setVisible(newScope.has_value() || declined.has_value());
    QString said;
    if (newScope && model_.scopeAskedAgain())
        said = tr("The firm asks again for the scope you accepted before (version %1). Collection waits until you "
                  "accept it again: no pass runs meanwhile.")
                   .arg(*newScope);
    else if (newScope)
        said = tr("The firm sent a new scope (version %1). Collection waits until you accept it: no pass runs "
                  "meanwhile.")
                   .arg(*newScope);
    // The queue keeps the decline: it is said after a restart too.
    if (declined) {
        const QDateTime when = QDateTime::fromString(qs(*declined), Qt::ISODateWithMs).toLocalTime();
        // A time that does not read is left out, never shown as it is kept.
        const QString line = when.isValid() ? tr("You declined this scope on %1; it still waits for your answer.")
                                                  .arg(QLocale().toString(when, QLocale::ShortFormat))
                                            : tr("You declined this scope; it still waits for your answer.");
        said = said.isEmpty() ? line : said + " " + line;
    }
    newScope_->setText(said);
    accept_->setText(newScope ? tr("Accept") : tr("Accept and start"));
    if (scope == shown_) return;
    shown_ = scope;
    clearLayout(lines_);
    if (!scope) return;
    // What is asked, not what is approved: plain bullets, and the case it is for.
    heading_->setText(scope->matter.empty()
                          ? tr("The firm asks to collect from this computer:")
                          : tr("For case %1, the firm asks to collect from this computer:").arg(qs(scope->matter)));
    for (const std::string& line : scope->lines) {
        auto* row = new QLabel();
        row->setObjectName("scopeLine");
        row->setText(ScopeLineAccessible::scopeBullet() + qs(line));
        row->setWordWrap(true);
        applyTextStyle(row, TextStyle::callout);
        lines_->addWidget(row);
        row->show();  // at once, so the panel's size counts it
    }
    lines_->parentWidget()->setVisible(!scope->lines.empty());
}

// ---- StatusView ---------------------------------------------------------------

namespace {

// The table's top-left corner names the row headers' column ("Tier"); Qt
// draws it as an empty button otherwise.
class CornerHeading final : public QObject {
public:
    CornerHeading(QWidget* corner, QString text) : QObject(corner), text_(std::move(text)) {
        corner->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint) return false;
        auto* corner = static_cast<QWidget*>(watched);
        QPainter painter(corner);
        painter.fillRect(corner->rect(), paletteColor(Palette::card));
        QFont font = QApplication::font();
        font.setPointSizeF((font.pointSizeF() > 0 ? font.pointSizeF() : 10.0) * 0.8);
        painter.setFont(font);
        painter.setPen(paletteColor(Palette::secondaryText));
        painter.drawText(corner->rect().adjusted(4, 0, -4, 0), Qt::AlignLeft | Qt::AlignVCenter, text_);
        return true;
    }

private:
    QString text_;
};

// The table's current cell is what a screen reader takes for focused: it is
// kept only while the table has the keyboard, so that once Tab leaves it the
// next control is the one focused object. Back in, the reading starts at the
// first cell.
class CurrentCellWhileFocused final : public QObject {
public:
    explicit CurrentCellWhileFocused(QTableWidget* table) : QObject(table), table_(table) {
        table->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::FocusOut) {
            table_->selectionModel()->clearCurrentIndex();
        } else if (event->type() == QEvent::FocusIn && !table_->currentIndex().isValid()) {
            table_->setCurrentCell(0, 0, QItemSelectionModel::NoUpdate);
        }
        return false;
    }

private:
    QTableWidget* table_;
};

// The items waiting, as the line below counts them (each item once, by its
// latest entry), and what they weigh: an item sent long ago keeps no tier.
constexpr const char* countHeadings[] = {"Waiting", "Size"};
constexpr int countColumns = 2;
constexpr Tier countTiers[] = {Tier::T1, Tier::T2, Tier::T3};

// "1 item", "N items".
QString itemCount(std::int64_t count) {
    return count == 1 ? QStringLiteral("1 item") : QStringLiteral("%1 items").arg(count);
}

// The items the firm holds that the last walk did not list, by the reason
// it recorded (as status says it); never said gone.
QString notListedLine(const CollectorStore::NotSeenItems& notSeen) {
    using Why = CollectorStore::NotSeenReason;
    QStringList reasons;
    for (const auto& [reason, n] : notSeen.reasons) {
        if (n <= 0) continue;
        QString words = QString::number(n);
        switch (reason) {
            case Why::unreadable: {
                words += " " + QObject::tr("could not be read");
                QStringList places;
                for (const std::string& place : notSeen.unreadablePlaces) places << QString::fromStdString(place);
                if (!places.isEmpty()) words += ": " + places.join(", ");
                break;
            }
            case Why::outsideScope: words += " " + QObject::tr("outside the scope or its dates now"); break;
            case Why::notFound: words += " " + QObject::tr("not found by the last walk"); break;
        }
        reasons << words;
    }
    QString line = QObject::tr("Also held by the firm, not listed by the last walk: %1").arg(itemCount(notSeen.count));
    if (!reasons.isEmpty()) line += " (" + reasons.join("; ") + ")";
    return line + ".";
}

}  // namespace

StatusView::StatusView(CollectorModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* layout = stack(this, 12);
    // First: whether anything collects, and the button that starts it, are
    // seen (and reached by Tab) before the counts, on a short screen too.
    agentNote_ = new QLabel(this);
    agentNote_->setObjectName("agentNote");
    agentNote_->setWordWrap(true);
    applyTextStyle(agentNote_, TextStyle::callout, Palette::warning);
    layout->addWidget(agentNote_);

    startAgent_ = new QPushButton(tr("Start collecting in the background"), this);
    startAgent_->setObjectName("startAgentButton");
    startAgent_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    startAgent_->setProperty("prominent", false);
    connect(startAgent_, &QPushButton::clicked, this, [this] { model_.startAgent(); });
    layout->addWidget(startAgent_);

    card_ = new QWidget(this);
    card_->setObjectName("tierCard");
    card_->setAttribute(Qt::WA_StyledBackground, true);
    auto* cardLayout = new QVBoxLayout(card_);
    cardLayout->setContentsMargins(12, 12, 12, 12);

    counts_ = new QTableWidget(3, countColumns, card_);
    counts_->setObjectName("tierCounts");
    counts_->setAccessibleName(tr("Items waiting by tier"));
    QStringList columns;
    for (const char* heading : countHeadings) columns << tr(heading);
    counts_->setHorizontalHeaderLabels(columns);
    QStringList rows;
    for (const Tier tier : countTiers) rows << qs(std::string(text(tier)));
    counts_->setVerticalHeaderLabels(rows);
    new CornerHeading(counts_->findChild<QAbstractButton*>(), tr("Tier"));
    counts_->setCornerButtonEnabled(false);
    for (int column = 0; column < countColumns; ++column)
        counts_->horizontalHeaderItem(column)->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    for (int row = 0; row < 3; ++row)
        counts_->verticalHeaderItem(row)->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    counts_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    counts_->horizontalHeader()->setHighlightSections(false);
    counts_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    counts_->verticalHeader()->setHighlightSections(false);
    counts_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    counts_->setSelectionMode(QAbstractItemView::NoSelection);
    counts_->setShowGrid(false);
    counts_->setWordWrap(false);
    counts_->setFrameShape(QFrame::NoFrame);
    counts_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    counts_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Reached by Tab, so the arrow keys can read cell by cell; never by a click.
    // Tab and Shift+Tab leave it for the next control: a table that moved
    // from cell to cell with them would hold the keyboard for good.
    counts_->setFocusPolicy(Qt::TabFocus);
    counts_->setTabKeyNavigation(false);
    new CurrentCellWhileFocused(counts_);
    QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    digits.setPointSizeF(QApplication::font().pointSizeF() > 0 ? QApplication::font().pointSizeF() : 10.0);
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < countColumns; ++column) {
            auto* item = new QTableWidgetItem();
            item->setFlags(Qt::ItemIsEnabled);
            item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            item->setFont(digits);
            counts_->setItem(row, column, item);
        }
    }
    cardLayout->addWidget(counts_);
    layout->addWidget(card_);

    note_ = footnote(tr("Items, each counted once. Sent means the firm's server verified its copy. A freeze is "
                        "confirmed by an attorney at the firm, never by this computer."),
                     this);
    layout->addWidget(note_);

    items_ = footnote(QString(), this);
    items_->setObjectName("itemsLine");
    layout->addWidget(items_);

    passes_ = footnote(QString(), this);
    passes_->setObjectName("passLine");
    layout->addWidget(passes_);

    leftOut_ = footnote(QString(), this);
    leftOut_->setObjectName("leftOut");
    // Names and paths are read as they are, never as markup.
    leftOut_->setTextFormat(Qt::PlainText);
    layout->addWidget(leftOut_);

    pause_ = wideButton("", false, this);
    pause_->setObjectName("pauseButton");
    connect(pause_, &QPushButton::clicked, this, [this] { model_.togglePause(!model_.flags().custodianPaused); });
    layout->addWidget(pause_);
    sync();
}

void StatusView::sync() {
    for (int row = 0; row < 3; ++row) {
        const auto found = model_.tiers().find(countTiers[row]);
        const CollectorStore::TierBacklog waiting = found != model_.tiers().end() ? found->second
                                                                                   : CollectorStore::TierBacklog{};
        const QString cells[countColumns] = {
            QString::number(waiting.count),
            QLocale().formattedDataSize(waiting.bytes, 1, QLocale::DataSizeTraditionalFormat),
        };
        for (int column = 0; column < countColumns; ++column) {
            QTableWidgetItem* item = counts_->item(row, column);
            if (item->text() != cells[column]) item->setText(cells[column]);
            const QBrush colour(paletteColor(Palette::primaryText));
            if (item->foreground() != colour) item->setForeground(colour);
        }
    }
    const QString secondary = css(Palette::secondaryText);
    const QString cardColour = css(Palette::card);
    card_->setStyleSheet("#tierCard { background: " + cardColour + "; border-radius: 12px; }"
                         "#tierCounts { background: " + cardColour + "; border: 2px solid transparent; }"
                         "#tierCounts:focus { border: 2px solid " + css(Palette::focusRing) + "; }"
                         "#tierCounts QHeaderView { background: " + cardColour + "; }"
                         "#tierCounts QHeaderView::section { background: " + cardColour + "; color: " + secondary +
                         "; border: none; padding: 2px 4px; }"
                         "#tierCounts QHeaderView::section:vertical { color: " + css(Palette::primaryText) + "; }");
    // Every row shown, nothing to scroll: the table is as tall as its rows.
    counts_->resizeRowsToContents();
    int height = counts_->horizontalHeader()->sizeHint().height() + 2 * counts_->frameWidth() + 4;
    for (int row = 0; row < 3; ++row) height += counts_->rowHeight(row);
    counts_->setFixedHeight(height);

    const AgentService::State agent = model_.agentState();
    // The last pass, and the next one while the agent runs unpaused.
    QString passes;
    const QDateTime last = model_.lastPass()
                               ? QDateTime::fromString(qs(*model_.lastPass()), Qt::ISODateWithMs).toLocalTime()
                               : QDateTime();
    if (model_.queueMoving()) {
        passes = tr("The queue is being moved to its new version; the counts show again when it is done.");
    } else if (model_.passRunning()) {
        passes = tr("A pass is running now.");
    } else if (model_.passCutShort()) {
        passes = tr("The last pass stopped before its walk finished; the next pass walks again.");
    } else if (last.isValid()) {
        const QString when = QLocale().toString(last, QLocale::ShortFormat);
        if (model_.lastPassSent()) {
            passes = tr("Last pass finished %1.").arg(when);
        } else if (agent == AgentService::State::running || model_.oneShotRunning()) {
            passes = tr("Last walk finished %1; its items are still being sent.").arg(when);
        } else {
            passes = tr("Last walk finished %1; sending stopped before the end (the next pass sends the rest).").arg(when);
        }
    } else {
        passes = tr("No pass has finished yet.");
    }
    // An agent that waits (for the keyring, for the queue) says itself when it goes on.
    // While paused no pass runs: the next one is none, as status says.
    const PauseFlags& flags = model_.flags();
    if (!model_.passRunning() && !flags.revoked && !flags.isCollecting() && !model_.newScopeWaiting())
        passes += " " + tr("Next pass: none while collection is paused.");
    if (!model_.passRunning() && agent == AgentService::State::running && model_.flags().isCollecting() &&
        !model_.agentWaiting() && !model_.newScopeWaiting()) {
        // The running agent's own interval, counted from the end of its last pass.
        const QDateTime next = last.isValid() && model_.passInterval()
                                   ? last.addSecs(*model_.passInterval())
                                   : QDateTime();
        passes += " " + (next.isValid() && next > QDateTime::currentDateTime()
                             ? tr("Next pass about %1.").arg(QLocale().toString(next.time(), QLocale::ShortFormat))
                             : tr("Next pass soon."));
    }
    passes_->setText(passes);
    const CollectorModel::ItemCounts& items = model_.items();
    QString itemsText = tr("Sent to the firm: %1. Waiting in all: %2. Held back: %3.")
                            .arg(itemCount(items.sent), itemCount(items.waiting), itemCount(items.heldBack));
    // Said only by what the last walk recorded: no walk sees what left.
    if (items.notSeen.count > 0) itemsText += "\n" + notListedLine(items.notSeen);
    items_->setText(itemsText);
    QStringList leftOut;
    for (const std::string& line : model_.leftOut()) leftOut << qs(line);
    leftOut_->setText(leftOut.join('\n'));
    leftOut_->setVisible(!leftOut.isEmpty());
    const bool noAgent = agent != AgentService::State::running && !model_.flags().revoked;
    // A run started at the terminal collects now; the background collector
    // could only wait for it to end.
    const bool missing = agent == AgentService::State::notFound;
    const bool oneShot = noAgent && model_.oneShotRunning() && !missing;
    // With its program gone (the package removed) there is nothing to start:
    // only reinstalling helps.
    startAgent_->setVisible(noAgent && !oneShot && !missing);
    // The agent's own word: what the running one waits for, or why it is not running.
    const bool waiting = !noAgent && model_.agentNote().has_value();
    agentNote_->setVisible(noAgent || waiting);
    const auto& startFailure = model_.agentStartFailure();
    agentNote_->setText(missing
                            ? tr("The background collector is missing from this computer. Reinstall ORVO Collector.")
                        : oneShot
                            ? tr("A collection run started from the terminal is in progress on this computer. The "
                                 "background collector can be started when it ends.")
                        : waiting ? tr("The background collector is waiting: %1.").arg(qs(*model_.agentNote()))
                        // Why the last start failed, as this application or the agent recorded it.
                        : startFailure
                            ? tr("The background collector could not start (%1), so nothing is collected.")
                                  .arg(qs(*startFailure))
                        : model_.agentNote()
                            ? tr("The background collector is not running (%1), so nothing is collected.")
                                  .arg(qs(*model_.agentNote()))
                            : tr("The background collector is not running, so nothing is collected."));
    pause_->setText(model_.flags().custodianPaused ? tr("Resume collection") : tr("Pause collection"));
    pause_->setEnabled(!model_.flags().revoked);
}

// ---- PermissionsView ------------------------------------------------------------

PermissionsView::PermissionsView(CollectorModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* layout = stack(this, 12);
    auto* rowsHolder = new QWidget(this);
    rows_ = stack(rowsHolder, 12);
    layout->addWidget(rowsHolder);
    note_ = footnote(QString(), this);
    note_->setObjectName("permissionsNote");
    layout->addWidget(note_);
    checkAgain_ = new QPushButton(tr("Check again"), this);
    checkAgain_->setObjectName("checkAgainButton");
    checkAgain_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    checkAgain_->setProperty("prominent", false);
    connect(checkAgain_, &QPushButton::clicked, this, [this] { model_.refreshPermissions(); });
    layout->addWidget(checkAgain_);
    sync();
}

void PermissionsView::sync() {
    if (model_.permissions() == shown_ && !note_->text().isEmpty()) return;
    shown_ = model_.permissions();
    // Someone to ask only for a folder that is there and refused; a folder
    // not on this computer is nobody's to allow.
    const bool refusedFolder = std::any_of(shown_.begin(), shown_.end(), [](const PermissionRow& row) {
        return row.id.starts_with("folder:") && row.status == PermissionStatus::denied;
    });
    note_->setText(refusedFolder ? tr("The collector reads only with your account's rights. A folder it cannot read "
                                      "is reported to the firm as not collected; ask whoever manages this computer "
                                      "to give your account access, then check again.")
                                 : tr("The collector reads only with your account's rights."));
    clearLayout(rows_);
    for (const PermissionRow& permission : shown_) {
        auto* row = new QWidget();
        row->setObjectName(qs("permission_" + permission.id));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(12);
        line->setAlignment(Qt::AlignTop);
        const StatusSymbol mark = permission.notFound ? StatusSymbol{"\u25CB", Palette::mutedIcon,
                                                                     "Not found on this computer"}
                                                      : symbol(permission.status);
        auto* icon = new QLabel(QString::fromUtf8(mark.glyph), row);
        icon->setObjectName("statusIcon");
        icon->setAccessibleName(mark.label);
        icon->setToolTip(mark.label);
        setColour(icon, mark.color);
        line->addWidget(icon, 0, Qt::AlignTop);
        auto* texts = new QWidget(row);
        auto* textLayout = stack(texts, 2);
        auto* title = new QLabel(qs(permission.title), texts);
        applyTextStyle(title, TextStyle::body);
        textLayout->addWidget(title);
        auto* why = new QLabel(qs(permission.why), texts);
        why->setWordWrap(true);
        applyTextStyle(why, TextStyle::footnote, Palette::secondaryText);
        textLayout->addWidget(why);
        line->addWidget(texts, 1);
        if (permission.status != PermissionStatus::granted && permission.settingsURL) {
            auto* open = linkButton(tr("Open folder"), row);
            open->setObjectName("openButton");
            const QUrl url = QUrl::fromLocalFile(qs(*permission.settingsURL));
            connect(open, &QPushButton::clicked, open, [url] { QDesktopServices::openUrl(url); });
            line->addWidget(open, 0, Qt::AlignTop);
        }
        row->setAccessibleName(qs(permission.title) + ": " + mark.label);
        rows_->addWidget(row);
        row->show();
    }
}

// ---- QueryLogView ---------------------------------------------------------------

QueryLogView::QueryLogView(QWidget* parent) : QWidget(parent) {
    auto* layout = stack(this, 12);
    count_ = new QLabel(this);
    count_->setObjectName("searchCount");
    count_->setWordWrap(true);
    applyTextStyle(count_, TextStyle::body);
    layout->addWidget(count_);
    note_ = footnote(tr("When live search is turned on, each search the firm runs appears here before any result "
                        "leaves this computer. Search results are never evidence; only a confirmed freeze is."),
                     this);
    layout->addWidget(note_);
    setCount(0);
}

void QueryLogView::setCount(std::int64_t count) {
    count_->setText(count == 0 ? tr("The firm has run no searches on this computer.")
                               : count == 1 ? tr("The firm has run 1 search on this computer.")
                                            : tr("The firm has run %1 searches on this computer.").arg(count));
}

// ---- CollectorMenuView ------------------------------------------------------------

QString CollectorMenuView::statusLine(CollectorModel::Phase phase, const PauseFlags& flags, bool agentRuns,
                                     bool agentWaiting, std::optional<std::int64_t> newScope, bool askedAgain) {
    if (phase == CollectorModel::Phase::revoked) return "Revoked by the firm";
    // No pass runs while the firm's scope waits, whatever else holds.
    if (newScope && !flags.revoked && askedAgain)
        return QString("Collection waits: the firm asks you again to accept its scope (version %1)").arg(*newScope);
    if (newScope && !flags.revoked)
        return QString("Collection waits for you to accept the firm's new scope (version %1)").arg(*newScope);
    // A credential this application cannot read says nothing of a running
    // agent's: what the agent and the queue say stands.
    const bool agentSays = phase == CollectorModel::Phase::credentialUnreadable && agentRuns;
    if (phase != CollectorModel::Phase::collecting && !agentSays) return "Not collecting";
    if (flags.revoked) return "Revoked by the firm";
    if (flags.custodianPaused && flags.portalPaused) return "Paused on this computer and from your portal";
    if (flags.custodianPaused) return "Paused on this computer";
    if (flags.portalPaused) return "Paused from your portal";
    if (flags.firmPaused) return "Paused by the firm";
    // "Collecting" only while something collects.
    if (!agentRuns) return "Not running";
    // As status says it: the agent runs and waits (its words below say for what).
    if (agentWaiting) return "Running, waiting";
    return "Collecting";
}

CollectorMenuView::CollectorMenuView(CollectorModel& model, UpdaterController& updater, QWidget* parent)
    : QWidget(parent), model_(model), updater_(updater) {
    installAccessibility();
    setObjectName("collectorMenu");
    setAttribute(Qt::WA_StyledBackground, true);
    setFixedWidth(360);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);

    // Header.
    auto* header = new QWidget(this);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->setSpacing(12);
    icon_ = new QLabel(header);
    icon_->setFixedSize(32, 32);
    icon_->setScaledContents(true);
    icon_->setPixmap(QApplication::windowIcon().pixmap(64, 64));
    icon_->setAccessibleName(QString());
    icon_->setFocusPolicy(Qt::NoFocus);
    headerLayout->addWidget(icon_, 0, Qt::AlignVCenter);
    auto* titles = new QWidget(header);
    auto* titleLayout = stack(titles, 2);
    title_ = new QLabel(tr("ORVO Collector"), titles);
    applyTextStyle(title_, TextStyle::headline);
    titleLayout->addWidget(title_);
    status_ = new QLabel(titles);
    status_->setObjectName("statusLine");
    status_->setWordWrap(true);
    titleLayout->addWidget(status_);
    headerLayout->addWidget(titles, 1, Qt::AlignVCenter);
    layout->addWidget(header);

    // Phase content, in a scroll area: on a short screen or at a large scale
    // it scrolls instead of overlapping or running off the screen.
    content_ = new QWidget();
    content_->setObjectName("phaseContent");
    auto* contentLayout = new QVBoxLayout(content_);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(16);
    contentLayout->setAlignment(Qt::AlignTop);
    enroll_ = new EnrollView(model_, content_);
    contentLayout->addWidget(enroll_);
    scope_ = new ScopeView(model_, content_);
    contentLayout->addWidget(scope_);
    picker_ = new QWidget(content_);
    picker_->setObjectName("tabPicker");
    auto* pickerLayout = new QHBoxLayout(picker_);
    pickerLayout->setContentsMargins(0, 0, 0, 0);
    pickerLayout->setSpacing(0);
    tabs_ = new QButtonGroup(this);
    tabs_->setExclusive(true);
    for (const Tab tab : {Tab::status, Tab::permissions, Tab::searches}) {
        // Marked before anything (even setting its text) makes its accessible
        // interface, which Qt keeps once made.
        auto* segment = new QPushButton();
        segment->setProperty("segment", true);
        segment->setParent(picker_);
        segment->setText(tabTitle(tab));
        segment->setObjectName("tab" + tabTitle(tab));
        segment->setCheckable(true);
        segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        tabs_->addButton(segment, static_cast<int>(tab));
        pickerLayout->addWidget(segment);
    }
    connect(tabs_, &QButtonGroup::idClicked, this, [this](int id) { setTab(static_cast<Tab>(id)); });
    contentLayout->addWidget(picker_);
    statusView_ = new StatusView(model_, content_);
    contentLayout->addWidget(statusView_);
    permissionsView_ = new PermissionsView(model_, content_);
    contentLayout->addWidget(permissionsView_);
    queryLogView_ = new QueryLogView(content_);
    contentLayout->addWidget(queryLogView_);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("phaseScroll");
    scroll_->setWidget(content_);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->viewport()->setAutoFillBackground(false);
    content_->setAutoFillBackground(false);
    layout->addWidget(scroll_);

    // Message line.
    // Marked before anything makes its accessible interface (see the tab segments).
    message_ = new QLabel();
    message_->setProperty("alert", true);
    message_->setParent(this);
    message_->setObjectName("messageLine");
    message_->setWordWrap(true);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(message_);

    divider_ = new QWidget(this);
    divider_->setObjectName("divider");
    divider_->setAttribute(Qt::WA_StyledBackground, true);
    divider_->setFixedHeight(1);
    layout->addWidget(divider_);

    // Footer.
    auto* footer = new QWidget(this);
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(0, 0, 0, 0);
    checkForUpdates_ = new QPushButton(tr("Check for Updates\u2026"), footer);
    checkForUpdates_->setObjectName("checkForUpdatesButton");
    checkForUpdates_->setFlat(true);
    connect(checkForUpdates_, &QPushButton::clicked, this, [this] {
        model_.setMessage(UpdaterController::message(updater_.checkForUpdates()));
    });
    footerLayout->addWidget(checkForUpdates_);
    footerLayout->addStretch(1);
    quit_ = new QPushButton(tr("Quit Menu"), footer);
    quit_->setObjectName("quitButton");
    quit_->setFlat(true);
    quit_->setToolTip(tr("Closes this menu. Collection keeps running in the background until you pause it."));
    // What the tooltip says: the menu closes; the tray's menu quits the application.
    connect(quit_, &QPushButton::clicked, this, [this] { window()->close(); });
    footerLayout->addWidget(quit_);
    layout->addWidget(footer);

    // The footer is reached last by Tab and never holds the focus by itself.
    for (QPushButton* button : {checkForUpdates_, quit_}) button->setFocusPolicy(Qt::TabFocus);

    refreshTimer_ = new QTimer(this);
    refreshTimer_->setInterval(refreshMilliseconds);
    connect(refreshTimer_, &QTimer::timeout, this, [this] { model_.refresh(); });

    applyColours();
    qApp->installEventFilter(this);
    observer_ = model_.observe([this] { sync(); });
    shownPhase_ = model_.phase();
    sync();
}

CollectorMenuView::~CollectorMenuView() { model_.unobserve(observer_); }

void CollectorMenuView::setTab(Tab tab) {
    tab_ = tab;
    sync();
}

void CollectorMenuView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Laid out afresh as it shows: sizes worked out while it was hidden (the
    // tray's panel is, until its first click) are not those of its style.
    sync();
    model_.refresh();
    // No agent runs to hear of a revocation: the panel asks once as it opens.
    model_.checkRevocation();
    refreshTimer_->start();
    placeFocus();
}

void CollectorMenuView::hideEvent(QHideEvent* event) {
    refreshTimer_->stop();
    QWidget::hideEvent(event);
}

void CollectorMenuView::setHeightLimit(int pixels) {
    heightLimit_ = pixels;
    fitToScreen();
}

void CollectorMenuView::fitToScreen() {
    // The content's own height, or what is left of the screen (or the limit)
    // after the header, message and footer; the rest scrolls.
    // Widgets just added, shown or hidden count only once their layouts
    // have taken them in, nested ones too.
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    content_->layout()->activate();
    // Wrapped text is as tall as it is at the width it is shown at, not at
    // the narrower width a size hint assumes.
    const QMargins margins = layout()->contentsMargins();
    const int width = this->width() - margins.left() - margins.right();
    const int wanted =
        content_->hasHeightForWidth() ? content_->heightForWidth(width) : content_->sizeHint().height();
    int available = heightLimit_;
    if (available <= 0) {
        const QScreen* shown = screen() ? screen() : QGuiApplication::primaryScreen();
        available = shown ? shown->availableGeometry().height() : 1080;
        // A window's frame (its title bar) takes its share of the screen too.
        if (isWindow() && isVisible()) available -= std::max(0, frameGeometry().height() - height());
    }
    // What the header, message and footer take at the width they are shown
    // at: a wrapped message's size hint assumes another width, and the room
    // left for the content then came out too short (or too tall).
    int others = margins.top() + margins.bottom();
    int shownItems = 0;
    for (int index = 0; index < layout()->count(); ++index) {
        QWidget* widget = layout()->itemAt(index)->widget();
        if (!widget || widget->isHidden()) continue;
        ++shownItems;
        if (widget == scroll_) continue;
        others += widget->hasHeightForWidth() ? widget->heightForWidth(width) : widget->sizeHint().height();
    }
    others += std::max(0, shownItems - 1) * layout()->spacing();
    const int room = std::max(120, available - others - 16);
    scroll_->setFixedHeight(std::min(wanted, room));
    scroll_->setVerticalScrollBarPolicy(wanted > room ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    // Room between the content and the scroll bar.
    content_->layout()->setContentsMargins(0, 0, wanted > room ? 10 : 0, 0);
    // The panel's height follows what it shows, and it stays where the
    // screen can show all of it (its footer's buttons included).
    if (isWindow()) {
        // Never adjustSize: it bounds a window to two thirds of its screen,
        // and the message line was then drawn over the content above it.
        layout()->activate();
        resize(this->width(), layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(this->width())
                                                            : layout()->totalSizeHint().height());
        keepOnScreen();
    }
}

void CollectorMenuView::keepOnScreen() {
    if (!isVisible()) return;
    const QScreen* shown = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!shown) return;
    const QRect available = shown->availableGeometry();
    const QRect frame = frameGeometry();
    const int left = std::clamp(frame.left(), available.left(),
                                std::max(available.left(), available.right() - frame.width() + 1));
    const int top = std::clamp(frame.top(), available.top(),
                               std::max(available.top(), available.bottom() - frame.height() + 1));
    if (left != frame.left() || top != frame.top()) move(left, top);
}

void CollectorMenuView::placeFocus() {
    QWidget* target = nullptr;
    switch (model_.phase()) {
        case CollectorModel::Phase::notEnrolled:
        case CollectorModel::Phase::enrolling:
        case CollectorModel::Phase::revoked: target = enroll_->firstFocus(); break;
        case CollectorModel::Phase::awaitingScope: target = scope_->firstFocus(); break;
        case CollectorModel::Phase::collecting: target = tabs_->button(static_cast<int>(tab_)); break;
        case CollectorModel::Phase::credentialUnreadable:
            target = model_.statusShown() ? static_cast<QWidget*>(tabs_->button(static_cast<int>(tab_))) : message_;
            break;
    }
    if (target && target->isVisibleTo(this)) target->setFocus(Qt::OtherFocusReason);
}

bool CollectorMenuView::eventFilter(QObject* watched, QEvent* event) {
    // The application's palette says which appearance is in force.
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) {
        applyColours();
        recolour(this);
        sync();
    }
    return QWidget::eventFilter(watched, event);
}

void CollectorMenuView::applyColours() {
    const QString primary = css(Palette::primaryText);
    const QString accent = css(Palette::accent);
    const QString onAccent = css(Palette::onAccent);
    const QString border = css(Palette::controlBorder);
    const QString focus = css(Palette::focusRing);
    setStyleSheet(
        "#collectorMenu { background: " + css(Palette::background) + "; }"
        "#collectorMenu QLabel { color: " + primary + "; }"
        "#collectorMenu QPushButton { color: " + primary + "; }"
        "#collectorMenu QPushButton[prominent=\"true\"] { background: " + accent +
        "; color: " + onAccent + "; border: 2px solid " + accent + "; border-radius: 6px; padding: 6px; }"
        "#collectorMenu QPushButton[prominent=\"false\"] { background: " + css(Palette::card) +
        "; border: 1px solid " + border + "; border-radius: 6px; padding: 6px; }"
        "#collectorMenu QPushButton[prominent=\"true\"]:disabled { background: " + css(Palette::mutedIcon) +
        "; border-color: " + css(Palette::mutedIcon) + "; }"
        "#collectorMenu QPushButton[link=\"true\"] { color: " + accent + "; border: none; }"
        "#collectorMenu QPushButton[segment=\"true\"] { border: 1px solid " + border +
        "; padding: 4px; background: " + css(Palette::card) + "; }"
        "#collectorMenu QPushButton[segment=\"true\"]:checked { background: " + accent + "; color: " + onAccent +
        "; }"
        "#collectorMenu QLineEdit { color: " + primary + "; background: " + css(Palette::card) + "; border: 1px solid " +
        border + "; border-radius: 4px; padding: 4px; selection-background-color: " + accent +
        "; selection-color: " + onAccent + "; }"
        // A focus ring of 2px in a colour of at least 3:1 on every control.
        "#collectorMenu QPushButton:focus, #collectorMenu QLineEdit:focus, #collectorMenu QLabel:focus { border: 2px "
        "solid " + focus + "; }"
        "#collectorMenu QPushButton[prominent=\"true\"]:focus { border: 2px solid " + primary + "; }"
        "#collectorMenu #divider { background: " + css(Palette::separator) + "; }"
        "#collectorMenu #messageLine { color: " + css(Palette::messageText) + "; }"
        "#collectorMenu #statusLine { color: " + css(Palette::secondaryText) + "; }"
        "#collectorMenu #checkForUpdatesButton, #collectorMenu #quitButton { color: " + css(Palette::secondaryText) +
        "; border: 2px solid transparent; }"
        "#collectorMenu #checkForUpdatesButton:focus, #collectorMenu #quitButton:focus { border: 2px solid " + focus +
        "; }"
        "#collectorMenu #checkForUpdatesButton:disabled { color: " + css(Palette::mutedIcon) + "; }");
    // The placeholder of the link field reads as text, in both appearances.
    QPalette fieldPalette = palette();
    fieldPalette.setColor(QPalette::PlaceholderText, paletteColor(Palette::secondaryText));
    fieldPalette.setColor(QPalette::Text, paletteColor(Palette::primaryText));
    for (QLineEdit* field : findChildren<QLineEdit*>()) field->setPalette(fieldPalette);
    applyTextStyle(status_, TextStyle::subheadline);
    applyTextStyle(message_, TextStyle::callout);
    for (QPushButton* button : {checkForUpdates_, quit_}) {
        QFont font = QApplication::font();
        if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * 0.95);
        button->setFont(font);
    }
}

void CollectorMenuView::sync() {
    const CollectorModel::Phase phase = model_.phase();
    status_->setText(statusLine(phase, model_.flags(),
                                model_.agentState() == AgentService::State::running || model_.oneShotRunning(),
                                model_.agentWaiting(), model_.newScopeWaiting(), model_.scopeAskedAgain()));

    const bool enrolling = phase == CollectorModel::Phase::notEnrolled || phase == CollectorModel::Phase::enrolling ||
                           phase == CollectorModel::Phase::revoked;
    const bool collecting = model_.statusShown();
    enroll_->setVisible(enrolling);
    scope_->setVisible(phase == CollectorModel::Phase::awaitingScope);
    picker_->setVisible(collecting);
    tabs_->button(static_cast<int>(tab_))->setChecked(true);
    statusView_->setVisible(collecting && tab_ == Tab::status);
    permissionsView_->setVisible(collecting && tab_ == Tab::permissions);
    queryLogView_->setVisible(collecting && tab_ == Tab::searches);
    enroll_->sync();
    scope_->sync();
    statusView_->sync();
    permissionsView_->sync();
    queryLogView_->setCount(model_.queryLogLines());

    // A new message is shown afresh, which announces it (see MessageAccessible);
    // a new screen or question gets the keyboard, so it never rests on a
    // footer button where one more key would act.
    // An unreadable credential is said in the message line until it reads
    // again, unless an agent runs: then the status says what it does (its
    // own words when it waits for the keyring), and nothing contradicts it.
    const bool credentialSaid = phase == CollectorModel::Phase::credentialUnreadable && !collecting;
    const std::optional<std::string> message =
        model_.message()                                      ? model_.message()
        : credentialSaid && model_.credentialProblem()        ? model_.credentialProblem()
        : credentialSaid && !model_.identityRead()            ? std::optional<std::string>(
                                                                   "Reading this computer's enrollment; the keyring has "
                                                                   "not answered yet.")
                                                              : std::nullopt;
    const bool messageChanged = message != shownMessage_;
    shownMessage_ = message;
    message_->setText(message ? qs(*message) : QString());
    if (messageChanged && message) message_->setVisible(false);
    message_->setVisible(message.has_value());
    if (messageChanged && message) {
        QAccessibleEvent nameChanged(message_, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&nameChanged);
    }
    checkForUpdates_->setEnabled(updater_.canCheckForUpdates());

    const bool hostQuestion = model_.hostToConfirm().has_value();
    // While collecting, a message answers what the custodian just pressed: the
    // keyboard stays on that control (Space on "Pause collection" leaves it on
    // "Resume collection", where the next press undoes it) unless it can no
    // longer be used.
    const QWidget* focused = focusWidget();
    const bool focusLost = !focused || !focused->isVisibleTo(this) || !focused->isEnabled();
    const bool messageMoves =
        messageChanged && message && (phase != CollectorModel::Phase::collecting || focusLost);
    const bool focusMoves = phase != shownPhase_ || hostQuestion != hadHostToConfirm_ || messageMoves;
    shownPhase_ = phase;
    hadHostToConfirm_ = hostQuestion;
    if (focusMoves && isVisible()) placeFocus();
    fitToScreen();
}

}  // namespace orvo
