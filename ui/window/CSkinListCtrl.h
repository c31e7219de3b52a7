#pragma once
// The file list: rows of a name and a status column, drawn in dark alternating
// colours with the whole row selectable, no header and no standard scroll bars. Its
// skinned scroll bar stands beside it in the parent and is shown and hidden with it.
#include <QString>
#include <QWidget>

#include <utility>
#include <vector>

class CSkinVerticleScrollbar;
class SkinBitmaps;

class CSkinListCtrl : public QWidget {
    Q_OBJECT
public:
    static constexpr int kItemHeight = 16;
    static constexpr int kEmptyRowHeight = 17;
    static constexpr int kNameColumnWidth = 280;
    static constexpr int kStatusColumnWidth = 128;
    static constexpr int kTextIndent = 10;

    explicit CSkinListCtrl(QWidget* parent = nullptr);
    ~CSkinListCtrl() override;

    // Once, after the list is placed: the font and the scroll bar beside it.
    void InitSkin(SkinBitmaps& bitmaps);
    CSkinVerticleScrollbar* scrollBar() const { return scrollBar_; }

    void SetRowCount(int rows);
    int rowCount() const { return static_cast<int>(rows_.size()); }
    void SetText(int row, int column, const QString& text);
    QString text(int row, int column) const;
    int selectedRow() const { return selected_; }

    // Vertical scrolling in rows: the first row shown, and the most it can be.
    int scrollPosition() const { return top_; }
    int scrollLimit() const;
    void ScrollBy(int rows);
    void PageUp() { ScrollBy(-VisibleRows()); }
    void PageDown() { ScrollBy(VisibleRows()); }
    int VisibleRows() const { return std::max(1, height() / kItemHeight); }

    // The fill of a cell: its row index (continuing past the last item for the empty
    // rows), whether it is selected and whether the list has the focus.
    static QColor CellColour(int row, bool selected, bool focused);
    // Moves the list and puts its scroll bar beside it.
    void Place(const QRect& rect);
    void ShowWithBar(bool shown);

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void DrawCell(QPainter& p, const QRect& cell, int row, bool selected, bool focused, const QString& text,
                  bool rightAligned);

    std::vector<std::pair<QString, QString>> rows_;
    int top_ = 0;
    int selected_ = -1;
    CSkinVerticleScrollbar* scrollBar_ = nullptr;
};
