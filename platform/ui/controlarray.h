#pragma once
// Control arrays: controls of one name told apart by an index (Command1(0) ... Command1(3)),
// whose handlers receive the index first.
#include <QEvent>
#include <QObject>
#include <QString>
#include <functional>
#include <map>

namespace plat::ui {

// Forwards the events of the array's controls to one handler with the control's index. The
// handler returns true to swallow the event.
class ControlArrayEvents : public QObject {
  public:
    using Handler = std::function<bool(int index, QEvent* event)>;
    explicit ControlArrayEvents(Handler handler, QObject* parent = nullptr)
        : QObject(parent), handler_(std::move(handler)) {}
    void Watch(QObject* control, int index) {
        indices_[control] = index;
        control->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto it = indices_.find(watched);
        return it != indices_.end() && handler_ && handler_(it->second, event);
    }

  private:
    Handler handler_;
    std::map<const QObject*, int> indices_;
};

// The elements of one control array by index. The array does not own its controls (their
// parent widget does); each gets the object name "<name>_<index>" so tests and style sheets
// find it.
template <class Control>
class ControlArray {
  public:
    explicit ControlArray(QString name) : name_(std::move(name)) {}

    Control* Add(int index, Control* control) {
        control->setObjectName(name_ + QLatin1Char('_') + QString::number(index));
        controls_[index] = control;
        return control;
    }
    // The element of an index; nullptr when the array has none.
    Control* operator()(int index) const {
        const auto it = controls_.find(index);
        return it == controls_.end() ? nullptr : it->second;
    }
    // The index of an element; -1 for a control that is not one.
    int IndexOf(const QObject* control) const {
        for (const auto& [index, c] : controls_)
            if (c == control) return index;
        return -1;
    }
    int LBound() const { return controls_.empty() ? 0 : controls_.begin()->first; }
    int UBound() const { return controls_.empty() ? -1 : controls_.rbegin()->first; }
    const QString& Name() const { return name_; }

    // Calls f(index, control) for every element in index order.
    template <class F>
    void ForEach(F&& f) const {
        for (const auto& [index, c] : controls_) f(index, c);
    }

  private:
    QString name_;
    std::map<int, Control*> controls_;
};

}  // namespace plat::ui
