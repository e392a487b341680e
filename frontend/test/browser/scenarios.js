// Scenarios run inside the page; each reports its findings to the test server.
(function () {
  const params = new URLSearchParams(location.search);
  const name = params.get('scenario');
  const runID = params.get('run');
  const failures = [];
  const $ = (sel) => document.querySelector(sel);
  const $$ = (sel) => [...document.querySelectorAll(sel)];
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const calls = (op) => window.__calls.filter((c) => c[0] === op);

  function check(cond, text) {
    if (!cond) failures.push(text);
  }
  // The limit only bounds a failure: a loaded machine may take seconds to redraw.
  async function waitFor(fn, text, ms = 20000) {
    const end = Date.now() + ms;
    for (;;) {
      let v;
      try { v = fn(); } catch { v = false; }
      if (v) return v;
      if (Date.now() > end) throw new Error(`tempo esgotado: ${text}`);
      await sleep(20);
    }
  }
  function byText(sel, text) {
    return $$(sel).find((el) => el.textContent.trim() === text);
  }
  function click(target) {
    const el = typeof target === 'string' ? $(target) : target;
    if (!el) throw new Error(`sem elemento para clicar: ${target}`);
    el.click();
  }
  function type(id, text) {
    const el = document.getElementById(id);
    if (!el) throw new Error(`sem campo ${id}`);
    el.focus();
    el.value = text;
    el.setSelectionRange(text.length, text.length);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }
  function key(k) {
    document.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
  }
  const toast = () => $('#app .toast')?.textContent.trim() || '';
  // The question of the page's own confirmation dialog, when one is open.
  const question = () => $('.dialog-layer-confirm .modal-content')?.textContent.trim() || '';
  const started = () => waitFor(() => !$('.loading-screen') && $('#app').children.length, 'início');

  const scenarios = {};

  scenarios['manager-flow'] = async () => {
    await waitFor(() => $$('.app-card').length === 3, 'três cartões');
    check($('.count-line').textContent === '3 de 3 apps no Quorvel', 'linha de contagem');
    check($('.app-menubar') && $('.app-toolbar'), 'menubar e toolbar');
    // filter narrows, keeps focus and caret; a keystroke redraws the cards, the count line
    // and the clear button alone, as the button comes and goes (a full draw would drop the mark)
    $('.app-toolbar').setAttribute('data-untouched', '1');
    type('appFilter', 'a');
    await waitFor(() => $('[data-action="clear-app-filter"]'), 'botão limpar');
    type('appFilter', 'agenda');
    await waitFor(() => $$('.app-card').length === 1, 'filtro');
    check(document.activeElement?.id === 'appFilter', 'foco mantido no filtro');
    check($('.count-line').textContent === '1 de 3 apps no Quorvel', 'contagem filtrada');
    check($('.app-toolbar').getAttribute('data-untouched') === '1', 'tecla no filtro redesenha só a lista');
    type('appFilter', '');
    await waitFor(() => $$('.app-card').length === 3 && !$('[data-action="clear-app-filter"]'), 'filtro apagado');
    check($('.count-line').textContent === '3 de 3 apps no Quorvel', 'contagem sem filtro');
    check(document.activeElement?.id === 'appFilter', 'foco mantido no filtro apagado');
    check($('.app-toolbar').getAttribute('data-untouched') === '1', 'apagar o filtro redesenha só a lista');
    $('.app-toolbar').removeAttribute('data-untouched');
    type('appFilter', 'agenda');
    await waitFor(() => $$('.app-card').length === 1 && $('[data-action="clear-app-filter"]'), 'filtro de novo');
    click('[data-action="clear-app-filter"]');
    await waitFor(() => $$('.app-card').length === 3, 'limpar filtro');
    // logos the server does not have give way to the icon, and stay so through later draws
    await waitFor(() => !$('.app-card-icon.has-logo') && !$$('.app-card .app-logo').some((img) => !img.hidden), 'ícone no lugar dos logos ausentes');
    // new app through the toolbar menu
    click('[data-menu="new-app"]');
    check($('[data-menu="new-app"]').getAttribute('aria-expanded') === 'true', 'menu aberto');
    click('[data-action="new-app-assisted"]');
    await waitFor(() => $('#appName'), 'tela de novo app');
    check($('.details-head h1').textContent === 'Novo app', 'título de novo app');
    check(!$('[data-action="delete-current-app"]'), 'sem excluir no novo app');
    type('appName', 'Estoque Rápido');
    await waitFor(() => $('#appID').value === 'estoque-rapido', 'sugestão de id');
    type('appDescription', 'Controle do estoque da loja');
    // pick skills in the dialog
    click('[data-action="open-select-skills"]');
    await waitFor(() => $('[data-skill-toggle="smtp_email"]'), 'diálogo de habilidades');
    const box = $('[data-skill-toggle="web_get"]');
    const cardBefore = box.closest('[data-skill-card]');
    box.click();
    check(cardBefore.isConnected && cardBefore.querySelector('[data-skill-pill]').textContent === 'Ativa', 'pill atualizada no lugar');
    type('skillFilter', 'smtp');
    await waitFor(() => $$('[data-skill-toggle]').length === 1, 'filtro de habilidades');
    click('[data-skill-toggle="smtp_email"]');
    click('[data-action="clear-skill-filter"]');
    await waitFor(() => $$('[data-skill-toggle]').length === 5, 'desfazer filtro');
    check($('[data-skill-toggle="web_get"]').checked, 'marca sobrevive ao filtro');
    // a click inside the dialog does not close it; the backdrop does
    click('.modal p');
    check($('.modal'), 'clique dentro mantém o diálogo');
    click('[data-action="confirm-select-skills"]');
    await waitFor(() => !$('.modal'), 'confirmar seleção');
    check(toast() === 'Habilidades atualizadas. Clique em Salvar para persistir.', `toast seleção: ${toast()}`);
    check(calls('SetAppSkills').length === 0, 'novo app não salva habilidades antes de Salvar');
    check($$('.selected-skill-card').length === 2, 'duas habilidades selecionadas');
    click('[data-action="save-app"]');
    await waitFor(() => $('.modal-title')?.textContent === 'App criado', 'diálogo App criado');
    const create = calls('CreateApp')[0];
    check(JSON.stringify(create) === JSON.stringify(['CreateApp', 'Estoque Rápido', 'estoque-rapido', 'Controle do estoque da loja']), `CreateApp ${JSON.stringify(create)}`);
    const set = calls('SetAppSkills')[0];
    check(JSON.stringify(set) === JSON.stringify(['SetAppSkills', 'estoque-rapido', ['smtp_email', 'web_get']]), `SetAppSkills ${JSON.stringify(set)}`);
    check(!$('[data-action="launch-from-modal"]'), 'sem Executar no novo app');
    check($('.tab-button.active')?.dataset.tab === 'ia', 'vai para a aba ia');
    click('.modal-backdrop');
    await waitFor(() => !$('.modal'), 'backdrop fecha');
    // back to the list: the new app is there and launches
    click('[data-action="go-list"]');
    await waitFor(() => $$('.app-card').length === 4, 'lista com o novo app');
    const card = $$('.app-card').find((c) => c.querySelector('.id-chip').textContent === 'estoque-rapido');
    check(card, 'cartão do novo app');
    click(card.querySelector('[data-action="launch-app"]'));
    await waitFor(() => calls('LaunchApp').length === 1, 'Executar');
    check(calls('LaunchApp')[0][1] === 'estoque-rapido', 'LaunchApp com o id');
    // open details, delete asks first
    click(card.querySelector('[data-action="open-details"]'));
    await waitFor(() => $('#appID')?.disabled, 'detalhes do app');
    check($('#appName').value === 'Estoque Rápido', 'nome no formulário');
    click('[data-action="delete-current-app"]');
    await waitFor(() => question(), 'pergunta');
    check(question() === 'Excluir este app e todos os arquivos, versões e backups dele?', `pergunta: ${question()}`);
    click('.modal-foot [data-action="confirm-cancel"]');
    await waitFor(() => !question(), 'pergunta respondida');
    await sleep(50);
    check(calls('DeleteApp').length === 0, 'não exclui sem confirmar');
    click('[data-action="delete-current-app"]');
    await waitFor(() => question(), 'pergunta de novo');
    click('.modal-foot [data-action="confirm-accept"]');
    await waitFor(() => toast() === 'App excluído com sucesso.', 'toast de exclusão');
    check($$('.app-card').length === 3, 'lista sem o app excluído');
    // a failing launch becomes a toast with the back end's text
    const ghost = $$('.app-card')[0];
    window.quorvel.call = ((orig) => (n, ...a) => (n === 'LaunchApp' ? Promise.reject(new Error('este app ainda não tem index.html ou index.php')) : orig(n, ...a)))(window.quorvel.call);
    click(ghost.querySelector('[data-action="launch-app"]'));
    await waitFor(() => toast() === 'este app ainda não tem index.html ou index.php', 'toast de falha');
  };

  // A keystroke that changes which apps show brings the drawn cards to them in place,
  // to just what a full draw of the page would make of them.
  scenarios['filter-in-place'] = async () => {
    await waitFor(() => $$('.app-card').length === 3 && !$('.app-card img.app-logo'), 'cartões sem os logos ausentes');
    const drawnLikeFullDraw = async (text) => {
      const watch = new MutationObserver(() => {});
      watch.observe($('.app-grid'), { subtree: true, childList: true, attributes: true, characterData: true });
      click('[data-menu="new-app"]');
      key('Escape');
      await sleep(50);
      check(watch.takeRecords().length === 0, `cartões como os de um desenho inteiro: ${text}`);
      watch.disconnect();
    };
    type('appFilter', 'vendas');
    await waitFor(() => $$('.app-card').length === 1, 'só vendas');
    const card = $('.app-card');
    const cases = [
      // filter, id, name, remote
      ['agenda', 'agenda-equipe', 'Agenda da Equipe', false],
      ['catálogo', 'catalogo-remoto', 'Catálogo Online', true],
      ['vendas', 'controle-vendas', 'Controle de Vendas', false],
    ];
    for (const [text, id, name, remote] of cases) {
      type('appFilter', text);
      await waitFor(() => $('.app-card .id-chip')?.textContent === id, `cartão de ${id}`);
      check($$('.app-card').length === 1 && $('.app-card') === card, `o mesmo cartão passa a ${id}`);
      check(card.dataset.key === `app-${id}` && $$('.app-card [data-id]').every((b) => b.dataset.id === id), `chave e botões de ${id}`);
      check(card.querySelector('.app-card-name').firstChild.nodeValue.trim() === name, `nome de ${id}`);
      check(Boolean(card.querySelector('.badge-remote')) === remote, `selo remoto de ${id}`);
      await drawnLikeFullDraw(text);
    }
  };

  scenarios['hostile-name'] = async () => {
    await waitFor(() => $('.app-card'), 'cartão');
    await sleep(100);
    const nameEl = $('.app-card-name');
    check(nameEl.textContent.includes('<img src=x onerror="window.__xss=1">'), `nome como texto: ${nameEl.textContent}`);
    check(!nameEl.querySelector('img'), 'nenhuma imagem no nome');
    check(!$('.app-card-desc b'), 'descrição sem marcação');
    check(window.__xss === undefined, 'nenhum script rodou');
    click('[data-action="open-details"]');
    await waitFor(() => $('#appName'), 'detalhes');
    check($('#appName').value === '<img src=x onerror="window.__xss=1">', 'valor do campo intacto');
    check($('.details-head h1').textContent === '<img src=x onerror="window.__xss=1">', 'título como texto');
    check(window.__xss === undefined, 'nenhum script rodou nos detalhes');
  };

  scenarios['remote-app-dialog'] = async () => {
    await waitFor(() => $$('.app-card').length === 3, 'lista');
    click('[data-menu="new-app"]');
    click('[data-action="new-app-remote"]');
    await waitFor(() => $('#remoteAppName'), 'diálogo remoto');
    type('remoteAppName', 'Painel Ação');
    await waitFor(() => $('#remoteAppIdentifier').value === 'painel-acao', 'sugestão remota');
    type('remoteAppIdentifier', 'Ação--Já');
    check($('#remoteAppIdentifier').value === 'acao-ja', `slug digitado: ${$('#remoteAppIdentifier').value}`);
    type('remoteAppIdentifier', '---');
    check($('#remoteAppIdentifier').value === '', 'só traços');
    click('[data-action="confirm-remote-app"]');
    await waitFor(() => toast() === 'Informe um id_app válido para o aplicativo.', 'recusa id vazio');
    check($('#remoteAppName').value === 'Painel Ação', 'diálogo fica aberto com os campos');
    type('remoteAppIdentifier', 'painel');
    click('[data-action="confirm-remote-app"]');
    await waitFor(() => toast() === 'Informe a URL do app remoto.', 'recusa sem url');
    type('remoteAppURL', 'http://192.168.0.10:62000/');
    click('[data-action="confirm-remote-app"]');
    await waitFor(() => $('.modal-title')?.textContent === 'App remoto adicionado', 'remoto adicionado');
    check($('[data-action="launch-from-modal"]')?.dataset.id === 'painel', 'Executar no diálogo');
    check($$('[data-action="set-tab"]').length === 1, 'só a aba de dados');
    click('[data-action="launch-from-modal"]');
    await waitFor(() => !$('.modal'), 'executar fecha o diálogo');
    check(calls('LaunchApp')[0]?.[1] === 'painel', 'LaunchApp do remoto');
  };

  scenarios['dialog-keys'] = async () => {
    await waitFor(() => $('.toolbar-update-pill'), 'pill de atualização');
    click('.toolbar-update-pill');
    await waitFor(() => $('.modal-title')?.textContent === 'Atualização disponível', 'diálogo de atualização');
    key('Escape');
    check(!$('.modal'), 'Escape fecha');
    click('[data-menu="system"]');
    check($('.cmenu.open'), 'menu aberto');
    key('Escape');
    check(!$('.cmenu.open'), 'Escape fecha o menu');
    click('[data-menu="help"]');
    click('.app-body');
    check(!$('.cmenu.open'), 'clique fora fecha o menu');
  };

  scenarios['general-backup-running'] = async () => {
    await started();
    click('[data-menu="system"]');
    click('[data-action="general-create-backup"]');
    await waitFor(() => $('.modal-title')?.textContent === 'Backup geral', 'diálogo do backup geral');
    click('[data-action="confirm-general-backup"]');
    await waitFor(() => byText('.modal-foot .btn-primary', 'Criando...'), 'em andamento');
    check($('.modal-close').disabled && byText('.modal-foot .btn', 'Cancelar').disabled, 'fechar e cancelar desligados');
    key('Escape');
    click('.modal-backdrop');
    await sleep(50);
    check($('.modal-title')?.textContent === 'Backup geral', 'Escape e o fundo não fecham enquanto roda');
    await waitFor(() => toast() === 'Backup geral criado: quorvel_backup_geral.zip', 'aviso com o nome do arquivo');
    check(!$('.modal'), 'o diálogo fecha ao terminar');
  };

  scenarios['distribution-build'] = async () => {
    await waitFor(() => $('.app-card'), 'lista');
    const id = $('[data-action="open-details"]').dataset.id;
    click('[data-action="open-details"]');
    await waitFor(() => $('[data-action="set-tab"][data-tab="config"]:not([disabled])'), 'aba config');
    click('[data-action="set-tab"][data-tab="config"]');
    await waitFor(() => $('[data-action="open-distribution-view"]'), 'cartão Distribuir App');
    click('[data-action="open-distribution-view"]');
    await waitFor(() => document.activeElement?.id === 'distributionVendorName', 'foco no nome do fornecedor');
    type('distributionVendorName', 'cancelar');
    check($$('.dist-summary dd').pop()?.textContent === 'cancelar', 'o resumo segue o nome');
    check(document.activeElement?.id === 'distributionVendorName', 'o campo mantém o foco');
    const start = $('[data-action="generate-distribution"]');
    start.focus();
    click(start);
    await waitFor(() => $('.dist-busy'), 'diálogo de espera');
    key('Escape');
    click('.modal-backdrop');
    await sleep(50);
    check($('.dist-busy'), 'Escape e o fundo não fecham enquanto gera');
    await waitFor(() => toast() === 'nenhuma pasta selecionada', 'aviso da pasta cancelada');
    check(!$('.dist-busy') && !$('.dist-result'), 'cancelada: sem espera e sem resultado');
    type('distributionVendorName', 'Loja');
    $('[data-action="generate-distribution"]').focus();
    click('[data-action="generate-distribution"]');
    await waitFor(() => toast() === 'Distribuição gerada.', 'aviso da distribuição');
    check(!$('.dist-busy'), 'a espera some ao terminar');
    check(document.activeElement?.dataset.action === 'generate-distribution', 'o foco volta ao botão');
    const lines = $$('.dist-result p').map((p) => p.textContent);
    check(lines.join('|') === `Distribuição gerada com sucesso.|Executável: /home/ana/saida/${id}/${id}|Leia-me: /home/ana/saida/${id}/leia-me.txt|Ícone do app: aplicado`, `linhas do resultado: ${lines.join('|')}`);
    const sent = calls('GenerateDistributionWithOptions').map((c) => Object.keys(c[2]).join(','));
    check(sent.length === 2 && sent.every((k) => k === 'vendor_name,vendor_site_url,support_channel,white_label,generate_zip,generate_installer'), 'as seis opções');
  };

  scenarios['required-update'] = async () => {
    await waitFor(() => $('.modal-backdrop-locked'), 'aviso obrigatório');
    check(!$('.toolbar-update-pill'), 'sem pill');
    check(!$('.modal [data-action="close-modal"]'), 'sem botão fechar');
    key('Escape');
    click('.modal-backdrop-locked');
    check($('.modal-title')?.textContent === 'Atualização obrigatória', 'continua aberto');
    check($('.modal').textContent.includes('Versão mínima1.1.0'), 'versão mínima');
  };

  scenarios['task-messages'] = async () => {
    await waitFor(() => $('.viewer-frame'), 'viewer');
    const server = params.get('server');
    // a lookalike page of another origin, and the server's page outside the task frame
    const rogue = document.createElement('iframe');
    rogue.src = '/test/poster.html?appID=controle-vendas&name=rogue.zip';
    document.body.appendChild(rogue);
    await sleep(500);
    check(!toast(), `mensagem de outra origem ignorada: ${toast()}`);
    const stray = document.createElement('iframe');
    stray.src = `${server}/poster.html?appID=controle-vendas&name=stray.zip`;
    document.body.appendChild(stray);
    await sleep(500);
    check(!toast(), `mensagem fora do quadro da tarefa ignorada: ${toast()}`);
    // the task page opened by the page itself is heard
    click('[data-menu="viewer-file"]');
    click('[data-action="viewer-create-backup"]');
    await waitFor(() => $('iframe.task-frame'), 'quadro da tarefa');
    check($('.modal-title').textContent === 'Efetuar backup', 'título da tarefa');
    await waitFor(() => toast() === 'Backup criado: b1.zip', 'toast da tarefa');
    check(!$('.modal'), 'diálogo da tarefa fechado');
  };

  scenarios['viewer'] = async () => {
    await waitFor(() => $('.viewer-frame'), 'quadro do app');
    const frame = $('.viewer-frame');
    check($('.viewer-shell.distributed-shell'), 'classes do viewer');
    check(frame.title === 'Controle de Vendas', 'título do quadro');
    await new Promise((r) => { frame.addEventListener('load', r, { once: true }); setTimeout(r, 1500); });
    let loads = 0;
    frame.addEventListener('load', () => { loads += 1; });
    const items = $$('[data-menu="viewer-file"] + .cmenu .cmenu-item').map((b) => b.textContent);
    check(JSON.stringify(items) === JSON.stringify(['Abrir pasta do app', 'Criar atalho', 'Efetuar backup', 'Servidor de dados', 'Restaurar backup', 'Tarefas agendadas']), `menu Arquivo: ${items}`);
    click('[data-menu="viewer-file"]');
    check($('.cmenu.open') && $('.viewer-frame') === frame, 'menu aberto sem recriar o quadro');
    click('[data-menu="viewer-file"]');
    window.__emit('internal-browser:notice', '  Aviso do navegador  ');
    check(toast() === 'Aviso do navegador', 'toast do aviso');
    check($('.viewer-frame') === frame, 'toast não recria o quadro');
    click('[data-menu="viewer-about"]');
    click('[data-action="distributed-vendor-info"]');
    await waitFor(() => $('.modal'), 'diálogo do fornecedor');
    check($('.viewer-frame') === frame, 'diálogo mantém o quadro');
    key('Escape');
    check(!$('.modal') && $('.viewer-frame') === frame, 'fechar mantém o quadro');
    // hotkeys reach the app page, which echoes them back
    const echoed = new Promise((resolve) => window.addEventListener('message', (e) => { if (e.data?.echo) resolve(e.data.echo); }));
    window.__emit('quorvel:global-hotkey', { id: 'h1', accelerator: 'Ctrl+Alt+K', function_name: 'abrir', target: 'abrir', window_action: 'restore', payload: { x: 1 } });
    const got = await Promise.race([echoed, sleep(2000).then(() => null)]);
    check(loads === 0, `a página do app não recarregou (${loads})`);
    check(got && got.source === 'quorvel' && got.type === 'global-hotkey' && got.accelerator === 'Ctrl+Alt+K' && got.payload?.x === 1, `tecla repassada: ${JSON.stringify(got)}`);
    // the task scheduler entry runs a skill job on the local server
    click('[data-menu="viewer-file"]');
    click('[data-action="open-task-scheduler"]');
    await waitFor(() => toast() === 'Tarefas agendadas abertas.', 'agendador aberto');
    check($('.viewer-frame') === frame, 'quadro mantido depois da habilidade');
    check(!$('[data-action="open-startup-windows"]'), 'sem Iniciar com o sistema no viewer');
  };

  scenarios['distributed'] = async () => {
    await waitFor(() => $('.viewer-frame'), 'quadro do app');
    check(!$('.viewer-shell') && $('.distributed-shell'), 'sem viewer-shell');
    check(!$('.distributed-brand'), 'white label sem marca');
    check(!$('[data-action="distributed-about-quorvel"]'), 'sem Criado com Quorvel');
    check($('[data-action="open-startup-windows"]'), 'Iniciar com o sistema no menu');
    click('[data-menu="distributed-about"]');
    click('[data-action="distributed-support-channel"]');
    await waitFor(() => $('.modal-title')?.textContent === 'Canal de suporte', 'suporte em texto abre info');
    check($('.modal').textContent.includes('+55 11 99999-0000'), 'texto do suporte');
    key('Escape');
    click('[data-menu="distributed-file"]');
    click('[data-action="distributed-restore-backup"]');
    await waitFor(() => $$('[data-backup-select]').length === 3, 'lista de backups');
    check($('[data-action="distributed-delete-selected-backups"]').disabled, 'excluir selecionados desativado');
    click('#distributedRestoreSelectAll');
    await waitFor(() => $('.select-all').textContent.includes('3 selecionado(s)'), 'todos selecionados');
    click('[data-action="distributed-delete-selected-backups"]');
    await waitFor(() => question(), 'pergunta');
    check(question() === 'Apagar 3 backup(s) selecionado(s)?', `pergunta ${question()}`);
    check(calls('DeleteBackup').length === 0, 'nada apagado antes da resposta');
    click('.modal-foot [data-action="confirm-accept"]');
    await waitFor(() => toast() === 'Backups apagados.', 'backups apagados');
    check(!question(), 'pergunta uma vez');
    const deleted = calls('DeleteBackup').map((c) => c[2]);
    check(JSON.stringify(deleted) === JSON.stringify(['b-2026-12-03.zip', 'b-2026-12-02.zip', 'b-2026-12-01.zip']), `ordem ${deleted}`);
    check($('.modal').textContent.includes('Nenhum backup encontrado para este aplicativo.'), 'lista vazia');
  };

  scenarios['remote-window'] = async () => {
    await waitFor(() => $('.internal-browser-shell'), 'placeholder');
    check($('.internal-browser-shell').textContent.includes('Preparando a abertura de https://apps.example/catalogo/.'), 'linha de abertura');
    const names = window.__calls.map((c) => c[0]);
    check(JSON.stringify(names) === JSON.stringify(['Bootstrap', 'InternalBrowserFrontendReady']), `chamadas ${names}`);
    check(JSON.stringify(window.__emitted) === JSON.stringify([['internal-browser:frontend-ready', '{"url":"https://apps.example/catalogo/"}']]), 'evento de pronto');
    window.__emit('internal-browser:artifact', JSON.stringify({ kind: 'text', title: 'Texto da página', content: 'olá <mundo>', saved_path: '/tmp/a.txt' }));
    await waitFor(() => $('.modal'), 'diálogo de artefato');
    check($('.artifact-source').value === 'olá <mundo>', 'conteúdo do artefato');
    click('[data-action="copy-internal-browser-artifact"]');
    await waitFor(() => toast() === 'Texto da página copiado.', 'copiado');
    check(JSON.stringify(window.__calls.at(-1)) === JSON.stringify(['CopyText', 'olá <mundo>']), 'CopyText');
  };

  scenarios['startup-repair'] = async () => {
    await waitFor(() => $('.startup-error-screen'), 'tela de erro');
    check($('.error-text').textContent === 'não foi possível abrir o banco: arquivo corrompido', 'texto do erro');
    click('[data-action="open-database-repair"]');
    await waitFor(() => $('[data-action="run-database-repair"]'), 'diálogo de reparo');
    check(!$('[data-action="reload-after-database-repair"]'), 'sem recarregar antes');
    click('[data-action="run-database-repair"]');
    await waitFor(() => $('[data-action="reload-after-database-repair"]'), 'recarregar depois do reparo');
    check(toast() === 'Banco verificado e reparado.', 'toast do reparo');
    check($('.modal').textContent.includes('Índices criados3'), 'contagens');
  };

  scenarios['startup-repair-fails'] = async () => {
    await waitFor(() => $('.startup-error-screen'), 'tela de erro');
    click('[data-action="open-database-repair"]');
    await waitFor(() => $('[data-action="run-database-repair"]'), 'diálogo');
    click('[data-action="run-database-repair"]');
    await waitFor(() => toast() === 'disco somente leitura', 'toast da falha');
    check(!$('[data-action="run-database-repair"]').disabled, 'botão reativado');
    check($('[data-action="run-database-repair"]').textContent === 'Executar reparação', 'texto do botão');
  };

  // Screens for the screenshots: reached and left as they are.
  scenarios['shot-list'] = async () => { await waitFor(() => $$('.app-card').length === 3, 'lista'); };
  scenarios['shot-skills'] = async () => {
    await waitFor(() => $('.app-card'), 'lista');
    click('[data-action="go-skills"]');
    await waitFor(() => $('.skill-card'), 'habilidades');
  };
  scenarios['shot-details'] = async () => {
    await waitFor(() => $('.app-card'), 'lista');
    click('[data-action="open-details"]');
    await waitFor(() => $('.selected-skill-card'), 'detalhes');
  };
  scenarios['shot-select-skills'] = async () => {
    await scenarios['shot-details']();
    click('[data-action="open-select-skills"]');
    await waitFor(() => $('.pick-card'), 'diálogo');
  };
  scenarios['shot-startup-error'] = async () => { await waitFor(() => $('.startup-error-screen'), 'erro de início'); };
  scenarios['shot-welcome'] = async () => { await waitFor(() => $('.welcome-panel'), 'boas-vindas'); };
  scenarios['shot-viewer'] = async () => {
    await waitFor(() => $('.viewer-frame'), 'viewer');
    click('[data-menu="viewer-file"]');
  };

  async function report(result) {
    try {
      await fetch(`/result?run=${encodeURIComponent(runID)}`, { method: 'POST', body: JSON.stringify(result) });
    } catch {
      // the runner times out instead
    }
  }

  window.addEventListener('load', async () => {
    const scenario = scenarios[name];
    if (!scenario) {
      await report({ ok: false, failures: [`cenário desconhecido: ${name}`] });
      return;
    }
    try {
      await started();
      await scenario();
      if (name.startsWith('shot-')) {
        // let images decode and a frame paint before the picture is taken
        await waitFor(() => [...document.images].every((img) => img.complete), 'imagens carregadas');
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      }
    } catch (err) {
      failures.push(String(err?.stack || err));
    }
    window.__scenarioDone = true;
    await report({ ok: failures.length === 0, failures });
  });
}());
