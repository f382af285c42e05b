// Daily spending on managed VMs as bars under round gridlines, with the month's total.
import type { BillingSummary } from '../api/types';
import { axisDates, dailySpendOf, formatDollars, formatHourlyRate, spendBars, spendScale, tickLabel } from './money';

export function SpendingChart(props: { billing: BillingSummary }) {
  const days = dailySpendOf(props.billing.dailyCents);
  const scale = spendScale(days);
  const bars = spendBars(days, scale.maxCents);
  const burn = props.billing.burnRateMillicentsPerHour;
  return (
    <section className="plate spending" aria-label="Spending">
      <header className="panel-head">
        <h3>Spending</h3>
        <span className="muted">
          This month {formatDollars(typeof props.billing.monthCents === 'number' ? props.billing.monthCents : 0)}
          {typeof burn === 'number' && burn > 0 ? ` · now ${formatHourlyRate(burn)}` : ''}
        </span>
      </header>
      <div className="chart" role="img" aria-label={`Daily spending, ${days.length} days`}>
        {scale.ticks.map((t) => (
          <div key={t} className="gridline" style={{ bottom: `${(t / scale.maxCents) * 100}%` }}>
            <span>{tickLabel(t)}</span>
          </div>
        ))}
        <div className="bars">
          {bars.map((b) => (
            <div key={b.date} className="bar" title={`${b.label}: ${formatDollars(b.cents)}`}
              style={{ height: `${b.height * 100}%` }} />
          ))}
        </div>
      </div>
      <div className="axis">
        {axisDates(bars).map((label, i) => (
          <span key={`${label}-${i}`}>{label}</span>
        ))}
      </div>
    </section>
  );
}
